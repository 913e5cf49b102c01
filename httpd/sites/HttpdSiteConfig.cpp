/*
 * Turns one site file into the public settings of a config object, or throws when the site must
 * not be loaded. The constructor fixes the site name and the application-host port first, then
 * feeds the file's values, grouped by key, through a table of rules that store each value and
 * return a text saying what is wrong with it. That text becomes a warning or, for rules marked as
 * refusing, an exception that ends the load. Settings that depend on several keys (denied
 * directories, the root folder, the certificate pair) are settled only after the last key. Rules
 * share the object's state, above all the current line number, which warnings and errors quote.
 */
#include "httpd/sites/HttpdSiteConfig.h"

#include "common/ConfigHandler.h"
#include "common/DocumentRootGuard.h"
#include "common/HttpSyntax.h"
#include "common/QelFuncs.h"
#include "common/QelFuncsBytes.h"
#include "common/SiteConfig.h"
#include "httpd/base/HttpdText.h"
#include "httpd/proxy/ReproxyFuncs.h"
#include "httpd/sites/AppHostPortTable.h"
#include "httpd/sites/UrlRewriteRule.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace QelHttpd::Httpd {
namespace {

using namespace HttpdText;

// A mistyped word counts as false just like "off" does, so the rules that use this also ask
// IsBooleanWord, which tells the two apart for the warning.
bool IsTrue(std::string_view v)
{
    const std::string l = ToLower(v);
    return l == "true" || l == "on" || l == "yes";
}

// Separator-split, each part trimmed, appended to the list.
void AppendList(std::vector<std::string>& list, std::string_view value)
{
    // Adds to what the list already holds, so several lines of one key build up a single list.
    for (std::string_view part : Split(value, ",;", true))
        list.emplace_back(Trim(part));
}

// A header value may not hold control characters other than tab.
bool IsCleanHeaderValue(std::string_view v)
{
    // A carriage return or line feed inside a value would end the header line and start another
    // one. The cast to unsigned char keeps bytes from 0x80 up out of the "below 0x20" test where
    // char is signed.
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

}  // namespace

// Leaves takeEnvironment at true, so this form removes a usable port variable from the process
// environment once it has read it.
HttpdSiteConfig::HttpdSiteConfig(std::string_view cfgFilePathAndName)
    : HttpdSiteConfig(cfgFilePathAndName, AppHostPortTable::Shared())
{
}

HttpdSiteConfig::HttpdSiteConfig(std::string_view cfgFilePathAndName, AppHostPortTable& appHostPorts,
                                 bool takeEnvironment)
{
    if (Trim(cfgFilePathAndName).empty())
        throw std::invalid_argument("string is null");
    // The full path is worked out first because it is used for the existence check, the site name
    // and the later messages.
    const std::string path = FullPath(cfgFilePathAndName);
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined yields false and ends
    // in the same error as a missing file.
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("Can't found \"" + path + "\"");

    const std::size_t slash = path.rfind('/');
    // The site is named after its file, extension included: "/srv/sites/shop.conf" gives
    // "shop.conf".
    Def_SiteName = slash == std::string::npos ? path : path.substr(slash + 1);
    // Must follow the site name, which is part of the variable and table key, and precede the
    // keys, because "apphost" may ask for this port through "auto" or 0.
    ReadAppHostPort(appHostPorts, takeEnvironment);

    _filePath = path;
    // The lines collected below point into these entries, so the vector must stay alive and
    // unchanged until the last key is handled.
    const std::vector<QelCommon::ConfigHandler::Entry> entries = QelCommon::ConfigHandler::ReadEntries(path);
    // Keys are handled in the order they first appear, each with all its
    // values (keys differing only in case count as one), so a key sees the
    // values of the keys that appeared before it, whatever their later lines.
    struct Line {
        const std::string* Value;
        std::size_t Number;
    };
    std::vector<std::pair<std::string, std::vector<Line>>> keys;
    for (const auto& entry : entries) {
        std::string lower = ToLower(entry.Key);
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == lower; });
        if (it == keys.end()) {
            keys.emplace_back(std::move(lower), std::vector<Line>{});
            it = keys.end() - 1;
        }
        it->second.push_back({&entry.Value, entry.Line});
    }
    // While this is set, the "denydirs" rule only stores its values. Outside this window
    // ParseCfgKeyValue resolves such a value at once.
    _collectDenyDirs = true;
    for (const auto& [key, values] : keys) {
        for (const Line& v : values) {
            // Set before parsing, because both the warnings of the rules and the exception text
            // below read it.
            _line = v.Number;
            try {
                ParseCfgKeyValue(key, *v.Value);
            } catch (const std::runtime_error& e) {
                // Throws a plain runtime_error, so a more specific type raised by a rule would be
                // lost here. The root folder check, which throws SiteRefused, runs after this loop
                // and keeps its type.
                throw std::runtime_error("Site file " + _filePath + ", line " + std::to_string(_line) + ": " +
                                         e.what() + "; the site is not loaded.");
            }
        }
    }
    // Zero means "no single line": warnings raised from here on name the file only.
    _line = 0;
    _collectDenyDirs = false;
    // Denied directories are relative to the final virtual root, wherever
    // "root" stands in the file.
    for (const std::string& v : _pendingDenyDirs)
        ParseDenyDirs(v);
    _pendingDenyDirs.clear();
    // Needs every key applied: whether a missing root deserves a warning depends on the
    // application-host settings, which may stand after "root" in the file.
    ResolveSiteRootPath();
    CheckSslSettings();
}

void HttpdSiteConfig::CheckSslSettings()
{
    const bool cert = !SslCertificate.empty();
    const bool key = !SslCertificateKey.empty();
    // Equal means both are present or both are absent; either is a complete setting. Only the
    // lists' being empty or not is compared, not the files themselves.
    if (cert == key)
        return;
    // Past the return above exactly one of the two is present, so testing cert alone is enough to
    // pick the wording.
    const std::string what = cert ? "the ssl settings name a certificate but no certificatekey"
                                   : "the ssl settings name a certificatekey but no certificate";
    // An HTTPS site must not answer with another site's certificate, or
    // with none, because of a forgotten line.
    if (SiteUseHttps)
        throw std::runtime_error("Site file " + _filePath + ": " + what + "; the site is not loaded.");
    Warn("ssl", what + "; no TLS context is made");
}

// Takes the port from the environment or else from the table. A variable that is present and not
// empty settles the matter: even when its text is no number, the port becomes 0 and the table is
// not asked.
void HttpdSiteConfig::ReadAppHostPort(AppHostPortTable& appHostPorts, bool takeEnvironment)
{
    const std::string name = SiteName();
    const std::string var = "APPHOST_PORT_" + name;
    const char* env = std::getenv(var.c_str());
    if (env && *env) {
        AppHostPort = TryParseInt32(env).value_or(0);
        if (AppHostPort != 0) {
            // Storing the port in the table before the variable is removed lets a later reading of
            // the same site, such as a reload, still find it there.
            if (AppHostPort > 0 && AppHostPort <= 65535)
                appHostPorts.TryAdd(name, static_cast<uint16_t>(AppHostPort));
            if (takeEnvironment)
                ::unsetenv(var.c_str());
        }
        return;
    }
    // Reached only when the variable is missing or empty. With no table entry either, AppHostPort
    // stays 0, which the rest of the class takes as "no port given".
    if (auto port = appHostPorts.TryGet(name))
        AppHostPort = *port;
}

void HttpdSiteConfig::ParseCfgKeyValue(std::string_view rawKey, std::string_view value)
{
    // An empty value leaves the setting as it was, without a warning, so the rules reached from
    // here get at least one character.
    if (rawKey.empty() || value.empty())
        return;
    // Lowered again although the constructor already did so, because this method is public and
    // rule names are matched in lower case only.
    const std::string key = ToLower(rawKey);
    const KeyRule* rule = FindRule(key);
    if (rule == nullptr) {
        Warn(key, "unknown key, ignored");
        return;
    }
    const std::string problem = rule->Apply(*this, value);
    if (problem.empty())
        return;
    // This text carries only the key and the value; the constructor's loop puts the file and the
    // line number in front of it.
    if (rule->Refuses)
        throw std::runtime_error("\"" + key + " = " + std::string(value) + "\": " + problem);
    Warn(key, "'" + std::string(value) + "' " + problem);
}

const HttpdSiteConfig::KeyRule* HttpdSiteConfig::FindRule(std::string_view lowerKey)
{
    // The result points into the static rule table, so it stays valid after the call. Null means
    // that no rule names the key.
    for (const KeyRule& rule : KeyRules())
        if (std::find(rule.Names.begin(), rule.Names.end(), lowerKey) != rule.Names.end())
            return &rule;
    return nullptr;
}

std::vector<std::string_view> HttpdSiteConfig::KnownKeys()
{
    // Read from the same table the parser uses, so a rule added there shows up here without a
    // second list to maintain.
    std::vector<std::string_view> names;
    for (const KeyRule& rule : KeyRules())
        names.insert(names.end(), rule.Names.begin(), rule.Names.end());
    return names;
}

namespace {

constexpr std::string_view kNotBoolean = "is not one of true, yes, on, false, no, off; the default is kept";

bool IsBooleanWord(std::string_view v)
{
    const std::string l = ToLower(Trim(v));
    return l == "true" || l == "on" || l == "yes" || l == "false" || l == "off" || l == "no";
}

// Gives the rules their common answer: an empty string means the value was fine, anything else is
// the end of a warning that begins with the quoted value.
std::string Problem(bool ok, std::string_view what) { return ok ? std::string() : std::string(what); }

bool IsWholeNumber(std::string_view v)
{
    return TryParseInt32(v).has_value();
}

}  // namespace

// The table is the parser: a key is known exactly when a rule names it.
// Rules are lambdas of this member function, so they may set private state.
const std::vector<HttpdSiteConfig::KeyRule>& HttpdSiteConfig::KeyRules()
{
    using Cfg = HttpdSiteConfig;
    using V = std::string_view;
    // Built once, on first use, and shared by every config object. The lambdas capture nothing,
    // which is what lets them be stored as plain function pointers; a rule reaches its object
    // through the cfg argument only.
    static const std::vector<KeyRule> rules = {
        {{"port"},
         [](Cfg& c, V v) {
             const auto p = TryParseInt32(v);
             // The range ends at 65534, so "port = 65535" is reported and gives port 80, just as
             // "port = 0" or "port = abc" does.
             const bool ok = p && *p >= 1 && *p <= 65534;
             c.Def_ServerPort = ok ? *p : 80;
             return Problem(ok, "is not a port number 1-65534; port 80 is used");
         }},
        {{"root", "rootpath"},
         [](Cfg& c, V v) {
             if (ToLower(v) == "none") {
                 // The word "none" stands for the whole value here: no folder, and the virtual
                 // root goes back to "/".
                 c.Def_vRoot.assign(1, '/');
                 c.Def_NoRoot = true;
                 return std::string();
             }
             std::string vPath, pDir;
             if (!QelCommon::SiteConfig::TryParseSiteRoot(v, vPath, pDir)) {
                 c.Def_vRoot.assign(1, '/');
                 c.Def_NoRoot = true;
                 return std::string("is not a root value; the site has no root folder");
             }
             c.Def_vRoot = vPath;
             c.Def_pRoot = pDir;
             // Kept separately because the folder is judged after the loop, when _line is already
             // 0 and could no longer tell the operator which line to look at.
             c._rootLine = c._line;
             // Here only the folder part is "none", so the virtual root just read is kept, unlike
             // in the case where the whole value is "none".
             if (ToLower(pDir) == "none") {
                 c.Def_pRoot.clear();
                 c.Def_NoRoot = true;
             }
             return std::string();
         }},
        {{"addr", "address"},
         [](Cfg& c, V v) {
             // These forms mean every address, which is what the default of 0 stands for, so
             // nothing is stored.
             if (v == "*" || v == "0.0.0.0" || v == "any")
                 return std::string();
             V text = v;
             if (v == "local" || v == "localhost")
                 text = "127.0.0.1";
             const bool ok = QelCommon::QelFuncs::IsIpAddress(text);
             c.SiteIpAddress = ok ? QelCommon::QelFuncs::IpAddressToNetAddress(text) : 0;
             return Problem(ok, "is not an IPv4 address; the site takes every address");
         }},
        {{"host", "hosts"},
         [](Cfg& c, V v) {
             // Assigned rather than appended: when a file has several host lines, the last one
             // counts.
             c.Def_HostDomains = ParseHosts(v);
             return std::string();
         }},
        {{"proxy", "reproxy"},
         [](Cfg& c, V v) {
             // Stored as written; the check beside it only looks for mistakes. The flag at the end
             // of this rule makes a mistake refuse the whole file.
             c.Def_ProxyList.emplace_back(v);
             return ReproxyFuncs::SiteProxyProblem(v);
         },
         true},
        {{"nolog"},
         [](Cfg& c, V v) {
             c.SiteNotWriteLog = IsTrue(v);
             return Problem(IsBooleanWord(v), kNotBoolean);
         }},
        {{"nofile", "nofileto"},
         [](Cfg& c, V v) {
             if (!Trim(v).empty())
                 c.SiteNoFileRouteTo = v;
             return std::string();
         }},
        {{"indexs", "indexes"},
         [](Cfg& c, V v) {
             // Replaces the pages of an earlier line. A value made of separators only, such as
             // ";,", leaves the list empty and is reported.
             c.Def_IndexPages = ParseIndexPage(v).value_or(std::vector<std::string>{});
             return Problem(!c.Def_IndexPages.empty(), "names no page");
         }},
        {{"rewrite"},
         [](Cfg& c, V v) {
             // The raw text is stored before it is checked, so the list also holds lines that get
             // a warning, and a reader of it must cope with rules that do not compile.
             c.Def_RewriteList.emplace_back(v);
             const auto parts = Split(v, " \t", true);
             if (parts.size() != 2)
                 return std::string("is not a rule (a pattern and its replacement); it is ignored");
             std::string whyNot;
             // A trial run: the rule made here is thrown away, and only the reason for a failure
             // is of use.
             if (UrlRewriteRule::Create(parts[0], std::string(parts[1]), &whyNot))
                 return std::string();
             // The offset counts in the pattern as compiled, without "/i".
             std::string_view pattern = parts[0];
             if (pattern.ends_with("/i"))
                 pattern.remove_suffix(2);
             return "has a pattern that does not compile: " + whyNot + " of '" + std::string(pattern) +
                    "'; it is ignored";
         }},
        {{"denyfrom", "ip.deny"},
         [](Cfg& c, V v) {
             AppendList(c.Def_DenyFromIp, v);
             return std::string();
         }},
        {{"allowfrom", "ip.allow"},
         [](Cfg& c, V v) {
             AppendList(c.Def_AllowFromIp, v);
             return std::string();
         }},
        {{"denydirs"},
         [](Cfg& c, V v) {
             // Cutting the virtual root off a directory needs the final root, which a later "root"
             // line may still change.
             if (c._collectDenyDirs)
                 c._pendingDenyDirs.emplace_back(v);
             else
                 c.ParseDenyDirs(v);
             return std::string();
         }},
        {{"fastcgi", "fastcgi.add"},
         [](Cfg& c, V v) {
             return Problem(c.ParseFastCgi(v), "expected extensions, '|', then socket:PATH or tcp:HOST[:PORT]");
         },
         true},
        {{"usegzip"},
         [](Cfg& c, V v) {
             if (IsTrue(v))
                 c.SiteUseGZipCompress = true;
             return Problem(IsBooleanWord(v), kNotBoolean);
         }},
        {{"usehttps"},
         [](Cfg& c, V v) {
             if (IsTrue(v))
                 c.SiteUseHttps = true;
             return Problem(IsBooleanWord(v), kNotBoolean);
         }},
        {{"checkquery"},
         [](Cfg& c, V v) {
             c.SiteCheckQuery = IsTrue(v);
             return Problem(IsBooleanWord(v), kNotBoolean);
         }},
        {{"keepalive", "keep_alive"},
         [](Cfg& c, V v) {
             if (Trim(v).empty())
                 return std::string();
             const std::string l = ToLower(Trim(v));
             c.SiteKeepAlive = l == "true" || l == "yes";
             // IsBooleanWord accepts "on", so without this case the value would switch keep-alive
             // off with no word to the operator.
             if (l == "on")
                 return std::string("turns keep-alive off here (only true and yes turn it on)");
             return Problem(IsBooleanWord(v), "is not one of true, yes, false, no; keep-alive is off");
         }},
        {{"owinmain", "owinadapter"},
         [](Cfg& c, V v) {
             c.SiteOwinMain = v;
             return std::string();
         }},
        {{"ssl"},
         [](Cfg& c, V v) {
             const std::size_t before = c.SslCertificate.size() + c.SslCertificateKey.size() + c.SslProtocol.size();
             std::string problem = c.ParseSslBox(v);
             const std::size_t after = c.SslCertificate.size() + c.SslCertificateKey.size() + c.SslProtocol.size();
             // ParseSslBox returns an empty text for a list with fewer than two items, as it does
             // for success. The comparison brings that case to light: "{certificate=a.pem}" has
             // one item, stores nothing and is reported here.
             if (after == before && problem.empty())
                 return std::string("sets nothing (it needs at least two name=value items)");
             return problem;
         }},
        {{"ssl.certificate"},
         [](Cfg& c, V v) {
             c.SslCertificate.push_back(QelCommon::SiteConfig::ResolveFile(Trim(v)));
             return std::string();
         }},
        {{"ssl.certificatekey"},
         [](Cfg& c, V v) {
             c.SslCertificateKey.push_back(QelCommon::SiteConfig::ResolveFile(Trim(v)));
             return std::string();
         }},
        {{"ssl.protocol"},
         [](Cfg& c, V v) {
             c.SslProtocol = v;
             return std::string();
         }},
        {{"ssl.ciphers"},
         [](Cfg& c, V v) {
             c.SslCiphers = v;
             return std::string();
         }},
        {{"aspnet.exts", "aspnet_exts"},
         [](Cfg& c, V v) {
             if (Trim(v).empty())
                 return std::string();
             // The parts are views into this string, so it has to outlive the loop.
             const std::string lower = ToLower(v);
             for (V part : Split(lower, ",;", false)) {
                 part = Trim(part);
                 // One leading dot is dropped before the comparisons, so that ".Foo;foo" adds
                 // "foo" once: the second part is found in the list and skipped.
                 if (!part.empty() && part.front() == '.')
                     part.remove_prefix(1);
                 if (part.empty())
                     continue;
                 const auto& builtIn = QelCommon::QelFuncs::AspNetExtensions;
                 if (std::find(builtIn.begin(), builtIn.end(), part) != builtIn.end())
                     continue;
                 if (std::find(c.Def_SelfAspxExt.begin(), c.Def_SelfAspxExt.end(), part) != c.Def_SelfAspxExt.end())
                     continue;
                 c.Def_SelfAspxExt.emplace_back(part);
             }
             return std::string();
         }},
        {{"forward_bind"},
         [](Cfg& c, V v) {
             std::vector<std::string> binds;
             AppendList(binds, v);
             // Built in a local list and then moved in, so a later line replaces an earlier one.
             // The optional lets readers tell "never set" from "set".
             c.Def_ProxyBind = std::move(binds);
             return std::string();
         }},
        {{"host.redirect"},
         [](Cfg& c, V v) {
             c.SiteHostRedirect.emplace_back(v);
             return Problem(Split(v, " ,\t", true).size() >= 2, "is not a rule (a host and a URL); it is ignored");
         }},
        {{"responsehandler.add"},
         [](Cfg& c, V v) {
             // ParseRespHandlerAdd returns nothing, so a list that has not grown is the sign that
             // the line was turned down.
             const std::size_t before = c.RespHandlers.size();
             c.ParseRespHandlerAdd(v);
             return Problem(c.RespHandlers.size() != before,
                            "is not a header line that may be added (\"Name: value\", not Server); it is ignored");
         }},
        {{"user", "aspnet.user"},
         [](Cfg& c, V v) {
             c.SiteUser = Trim(v);
             return std::string();
         }},
        {{"apphost"}, [](Cfg& c, V v) { return c.ParseAppHost(v); }},
        {{"app.port", "app.ports", "apphost.port", "apphost.ports"}, [](Cfg& c, V v) { return c.ParseAppPorts(v); }},
        // Read only by the application worker; checked here so that the
        // server's load reports their mistakes too.
        {{"aspnet.workers", "aspnet.workercount", "aspnet.maxcputime", "aspnet.maxmemory"},
         [](Cfg&, V v) { return Problem(IsWholeNumber(v), "is not a whole number; the default is used"); }},
        {{"aspnet.domains", "aspnet.domaincount"},
         [](Cfg&, V v) {
             // Nothing is stored by this rule; it only decides whether a warning is due.
             const std::string l = ToLower(Trim(v));
             return Problem(l == "on" || l == "auto" || IsWholeNumber(v),
                            "is not a whole number, on or auto; the default is used");
         }},
        {{"aspnet.indexpage"}, [](Cfg&, V) { return std::string(); }},
    };
    return rules;
}

void HttpdSiteConfig::Warn(std::string_view key, std::string_view what)
{
    _warnings.push_back(Where(key) + std::string(what));
}

std::string HttpdSiteConfig::Where(std::string_view key) const
{
    std::string where = "* Warning: site file " + _filePath;
    if (_line > 0)
        where += ", line " + std::to_string(_line);
    if (!key.empty())
        where += ", key '" + std::string(key) + "'";
    return where + ": ";
}

std::string HttpdSiteConfig::ParseAppHost(std::string_view value)
{
    // Set before the value is looked at, so the key alone chooses an application host. If no port
    // comes out of it, BridgeUnixPath offers a socket path instead.
    AppHostSelected = true;
    std::string problem;
    const std::string_view list = TrimChars(value, "{}\"'");
    for (std::string_view part : Split(list, ";", false)) {
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        const std::string name = ToLower(Trim(part.substr(0, eq)));
        if (name != "port" && name != "appport" && name != "ports")
            continue;
        // Ports of one item list are gathered first. With AppHostPort 6000 and a site port of 80,
        // "{port=5001,auto}" gives 5001 and 6000, in that order.
        std::vector<int32_t> taken;
        for (std::string_view item : Split(part.substr(eq + 1), ",", true)) {
            if (item == "auto") {
                if (AppHostPort != 0)
                    taken.push_back(AppHostPort);
                continue;
            }
            const auto p = TryParseInt32(item);
            // The site's own port is refused because the site would relay to itself.
            // Def_ServerPort is the value known so far: 80 until a "port" key has been handled.
            if (!p || *p < 0 || *p > 65535 || *p == Def_ServerPort) {
                // Only the first bad port is named; the remaining ones are left out in the same
                // way, and good ports beside them are still used.
                if (problem.empty())
                    problem = "has a port that is not 0-65535 or is the site's own port ('" + std::string(item) +
                              "'); it is left out";
                continue;
            }
            // Zero means the same as "auto": the port handed over for this site, or nothing when
            // there is none.
            if (*p == 0) {
                if (AppHostPort != 0)
                    taken.push_back(AppHostPort);
                continue;
            }
            taken.push_back(*p);
        }
        // Appended, so ports from several "apphost" and "app.port" lines add up.
        BridgePort.insert(BridgePort.end(), taken.begin(), taken.end());
        if (!BridgePort.empty())
            Def_NoRoot = true;
    }
    // No port was listed, so the one handed over for the site is used. Def_NoRoot is left alone
    // here, so a site that names a root folder keeps it beside its application host.
    if (BridgePort.empty() && AppHostPort > 0)
        BridgePort.push_back(AppHostPort);
    return problem;
}

std::string HttpdSiteConfig::ParseAppPorts(std::string_view value)
{
    std::string problem;
    for (std::string_view part : Split(value, ",;", true)) {
        const auto p = TryParseInt32(part);
        // Stricter than "apphost": the lower bound is 10, and neither 0 nor "auto" has a special
        // meaning, so both are reported and left out.
        if (p && *p >= 10 && *p <= 65535 && *p != Def_ServerPort)
            BridgePort.push_back(*p);
        else if (problem.empty())
            problem = "has a port that is not 10-65535 or is the site's own port ('" + std::string(Trim(part)) +
                      "'); it is left out";
    }
    // Looks at the whole list, so ports added by an earlier key count as well, even if this value
    // gave none.
    if (!BridgePort.empty())
        Def_NoRoot = true;
    return problem;
}

std::vector<std::string> HttpdSiteConfig::ParseHosts(std::string_view value)
{
    // The same answer SiteHosts gives for a site without a host key: one "*" entry.
    if (value.empty())
        return {"*"};
    std::vector<std::string> hosts;
    for (std::string_view part : Split(value, ",;", false))
        hosts.emplace_back(Trim(part));
    return hosts;
}

std::optional<std::vector<std::string>> HttpdSiteConfig::ParseIndexPage(std::string_view value)
{
    if (Trim(value).empty())
        return std::nullopt;
    std::vector<std::string> pages;
    for (std::string_view part : Split(value, ",;", false)) {
        part = Trim(part);
        if (!part.empty())
            pages.emplace_back(part);
    }
    // A value such as ", ;" has parts but no page, and is answered like an empty one.
    if (pages.empty())
        return std::nullopt;
    return pages;
}

void HttpdSiteConfig::ParseDenyDirs(std::string_view value)
{
    // Normalised, so it ends in '/'. Cutting off its length therefore leaves a name without a
    // leading slash: with "/shop/", the entry "/shop/private" is stored as "private".
    const std::string vroot = SiteVirtualRoot();
    for (std::string_view part : Split(value, ",", false)) {
        part = Trim(part);
        if (part.empty())
            continue;
        if (part.front() == '/') {
            // An entry no longer than the virtual root has nothing left after the cut, so "/shop/"
            // itself adds no denied directory.
            if (part.size() > vroot.size()) {
                const std::string_view rest = Trim(part.substr(vroot.size()));
                if (!rest.empty())
                    Def_DenyDir.emplace_back(rest);
            }
        } else if (part.front() == '~') {
            // The first two characters, "~/", stand for the site's root: "~/private" is stored as
            // "private", while "~" and "~/" add nothing.
            if (part.size() > 2) {
                const std::string_view rest = Trim(part.substr(2));
                if (!rest.empty())
                    Def_DenyDir.emplace_back(rest);
            }
        } else {
            Def_DenyDir.emplace_back(part);
        }
    }
}

bool HttpdSiteConfig::ParseFastCgi(std::string_view value)
{
    const std::size_t bar = value.find('|');
    if (bar == std::string_view::npos || bar < 2)
        return false;
    const auto parts = Split(value, "|", false);
    const std::string_view target = parts[1];
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon < 3)
        return false;

    // Filled locally and added to the list only at the end, so each early return leaves the site's
    // list untouched.
    FastCgiInfo info;
    for (std::string_view ext : Split(parts[0], ",", false))
        info.PageExt.push_back(ToLower(ext));
    const std::string_view scheme = target.substr(0, colon);
    if (EqualsNoCase(scheme, "socket")) {
        // Everything after the first colon is the path, so a socket path may contain colons
        // itself.
        const std::string_view sock = Trim(target.substr(colon + 1));
        if (sock.empty())
            return false;
        info.FcgiType = FCgiConnectType::UNIX;
        info.SockPath = QelCommon::SiteConfig::ResolveFile(sock);
        info.IPOrDomain.clear();
        info.Port = 9000;
    } else if (EqualsNoCase(scheme, "tcp")) {
        const auto items = Split(target, ":", false);
        const std::string_view host = Trim(items[1]);
        if (host.empty())
            return false;
        info.FcgiType = FCgiConnectType::TCP;
        info.IPOrDomain = host;
        info.SockPath.clear();
        // A port that does not parse would silently send PHP to port 9000.
        std::optional<int32_t> port = 9000;
        // With only a scheme and a host, the port stays 9000.
        if (items.size() > 2)
            port = TryParseInt32(items[2]);
        if (!port || *port < 1 || *port > 65535)
            return false;
        info.Port = *port;
    } else {
        return false;
    }
    SiteFastCgiList.push_back(std::move(info));
    return true;
}

std::vector<std::string_view> HttpdSiteConfig::SslItemNames()
{
    return {"certificate", "certificatefile", "certificatekey", "certificatekeyfile", "protocol"};
}

std::string HttpdSiteConfig::ParseSslBox(std::string_view value)
{
    // Strips any number of braces, and a value without braces passes unchanged.
    while (!value.empty() && value.front() == '{')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '}')
        value.remove_suffix(1);
    const auto parts = Split(value, ";", true);
    if (parts.size() < 2)
        return {};
    // Blanks around names and values are the way the items are written
    // ("a=1; b=2"), never part of them.
    std::string unknown;
    for (std::string_view part : parts) {
        if (Trim(part).empty())
            continue;
        const std::size_t eq = part.find('=');
        // Without '=' the whole item becomes the name and the value is empty, so it ends up among
        // the unknown items. Only the first '=' separates, so a file name may contain another one.
        const std::string_view k = Trim(part.substr(0, eq));
        const std::string_view v = eq == std::string_view::npos ? std::string_view() : Trim(part.substr(eq + 1));
        const std::string lk = ToLower(k);
        if (!v.empty() && (lk == "certificate" || lk == "certificatefile"))
            SslCertificate.push_back(QelCommon::SiteConfig::ResolveFile(v));
        else if (!v.empty() && (lk == "certificatekey" || lk == "certificatekeyfile"))
            SslCertificateKey.push_back(QelCommon::SiteConfig::ResolveFile(v));
        else if (!v.empty() && lk == "protocol")
            SslProtocol = v;
        else
            unknown += (unknown.empty() ? "'" : ", '") + std::string(Trim(part)) + "'";
    }
    if (unknown.empty())
        return {};
    return "has items that are not certificate=FILE, certificatekey=FILE or protocol=VERSIONS (" + unknown +
           "); they are ignored";
}

void HttpdSiteConfig::ParseRespHandlerAdd(std::string_view value)
{
    const std::string_view line = TrimChars(value, "\n\r\"");
    const std::size_t colon = line.find(':');
    // A found colon proves that the line is not empty, which back() requires. A line ending in a
    // colon is turned down.
    if (colon == std::string_view::npos || colon < 1 || line.back() == ':')
        return;
    // Only the first colon separates name and value: "X-Time: 10:30" gives "X-Time" and "10:30".
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view v = Trim(line.substr(colon + 1));
    if (name.empty() || v.empty() || EqualsNoCase(name, "Server"))
        return;
    // The line goes into every response head of the site as it stands.
    if (!QelCommon::HttpSyntax::IsToken(name) || !IsCleanHeaderValue(v))
        return;
    // Rebuilt from the trimmed halves, so stored lines have exactly one blank after the colon,
    // however they were typed.
    RespHandlers.push_back(std::string(name) + ": " + std::string(v));
}

std::string HttpdSiteConfig::NormaliseVirtualRoot(std::string_view vRoot)
{
    // The steps turn "shop" into "/shop/", while "/" stays as it is because it already begins and
    // ends with a slash. The first insertion also ensures that back() has a character to read.
    std::string r(Trim(vRoot.empty() ? std::string_view("/") : vRoot));
    if (r.empty() || r.front() != '/')
        r.insert(r.begin(), '/');
    if (r.back() != '/')
        r += '/';
    return r;
}

std::string HttpdSiteConfig::SiteName() const { return std::string(Trim(Def_SiteName)); }

std::string HttpdSiteConfig::SiteVirtualRoot() const { return NormaliseVirtualRoot(Def_vRoot); }

std::vector<std::string> HttpdSiteConfig::SiteHosts() const
{
    if (Def_HostDomains)
        return *Def_HostDomains;
    return {"*"};
}

std::vector<std::string> HttpdSiteConfig::SiteAllowFromList() const
{
    if (Def_AllowFromIp.empty())
        return {"*"};
    return Def_AllowFromIp;
}

std::optional<std::string> HttpdSiteConfig::BridgeUnixPath() const
{
    // Only the "apphost" key leads here. As soon as any port is known the ports win and there is
    // no socket path.
    if (AppHostSelected && BridgePort.empty())
        return "/tmp/qel_dotnet_core-" + SiteName();
    return std::nullopt;
}

void HttpdSiteConfig::ResolveSiteRootPath()
{
    _siteRootPath.clear();
    // A site that was told to have no root is not missing one, so _rootMissing stays false and no
    // warning is given.
    if (Def_NoRoot)
        return;
    const std::string dir(Trim(Def_pRoot));
    if (dir.empty()) {
        _rootMissing = true;
        // An application host takes every request past the proxy rules:
        // such a site needs no root folder.
        if (!HasAppHost())
            Warn("root", "the site names no root folder; it serves no files");
        return;
    }
    const std::string full = FullPath(dir);
    struct stat st {};
    const bool found = ::stat(full.c_str(), &st) == 0;
    // Saved at once, because later library calls may overwrite errno.
    const int statError = found ? 0 : errno;
    // A folder the server may not stat or enter serves nothing either, but
    // is named as what it is: the operator then fixes its permissions
    // instead of looking for a missing folder.
    const auto refused = [&](std::string_view how, int error) {
        _rootMissing = true;
        Warn("", "the root folder " + full + " of site " + SiteName() + " " + std::string(how) + ": " +
                     std::strerror(error) + "; the site serves no files");
        // Copies the warning just added, so the log and the console show the same text.
        _rootRefusedWarning = _warnings.back();
    };
    if (statError == EACCES || statError == EPERM) {
        refused("cannot be stat'ed", statError);
        return;
    }
    // A path that exists but is not a directory is treated like a missing one.
    if (!found || !S_ISDIR(st.st_mode)) {
        _rootMissing = true;
        Warn("", "the root folder " + full + " of site " + SiteName() + " does not exist; the site serves no files");
        return;
    }
    // For a directory, X_OK asks for the right to enter it. AT_EACCESS checks with the effective
    // user and group, the ones file access really uses, where the default would take the real
    // ones.
    if (::faccessat(AT_FDCWD, full.c_str(), X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
        refused("cannot be entered", errno);
        return;
    }
    RefuseGuardedRoot(full);
    _siteRootPath = WithTrailingSlash(full);
}

void HttpdSiteConfig::RefuseGuardedRoot(const std::string& full)
{
    const auto installRoot = QelCommon::QelFuncs::GetQelRootPath();
    // Without a known installation root there is nothing to compare the folder with, so the check
    // ends here.
    if (!installRoot)
        return;
    namespace Guard = QelCommon::DocumentRootGuard;
    const Guard::Verdict verdict = Guard::Judge(full, Guard::Of(*installRoot));
    if (!verdict.Resolved) {
        _rootMissing = true;
        Warn("", "the root folder " + full + " of site " + SiteName() + " cannot be resolved; the site serves no files");
        return;
    }
    // Served, such a root would hand out site files, logs and private keys.
    if (!verdict.Refusal.empty())
        throw SiteRefused("Site file " + _filePath + ", line " + std::to_string(_rootLine) + ": the root folder " +
                          WithTrailingSlash(full) + " " + verdict.Refusal + "; the site is not loaded.");
}

}  // namespace QelHttpd::Httpd
