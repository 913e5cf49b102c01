/*
 * Reads one site's configuration file into the settings the server uses for that site. The
 * constructor takes the site name from the file name, looks up the application port, and then
 * passes each key and value to ParseCfgKeyValue, which stores simple settings itself and leaves
 * structured ones to the Parse methods. Order matters: the application port must be known before
 * the "apphost" keys are read, and denied directories and the site folder are worked out only
 * after all keys. Malformed values are mostly skipped or replaced by defaults, while a missing
 * file throws. The accessors at the end fill in defaults for settings that were not given.
 */
#include "httpd/core/HttpdSiteConfig.h"

#include "common/ConfigHandler.h"
#include "common/HttpSyntax.h"
#include "common/QelFuncs.h"
#include "common/QelFuncsBytes.h"
#include "common/SiteConfig.h"
#include "httpd/core/AppHostPortTable.h"
#include "httpd/core/HttpdText.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace QelHttpd::Httpd {
namespace {

using namespace HttpdText;

// Case does not matter, but only these three words count: "1" or a word with spaces around it is
// false.
bool IsTrue(std::string_view v)
{
    const std::string l = ToLower(v);
    return l == "true" || l == "on" || l == "yes";
}

std::string InstallationRoot() { return QelCommon::QelFuncs::GetQelRootPath().value_or(std::string()); }

// Separator-split, each part trimmed, appended to the list.
void AppendList(std::vector<std::string>& list, std::string_view value)
{
    for (std::string_view part : Split(value, ",;", true))
        list.emplace_back(Trim(part));
}

// A header value may not hold control characters other than tab.
bool IsCleanHeaderValue(std::string_view v)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and so less than
    // 0x20. The cast lets them through, so UTF-8 text is accepted.
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

}  // namespace

HttpdSiteConfig::HttpdSiteConfig(std::string_view cfgFilePathAndName)
    : HttpdSiteConfig(cfgFilePathAndName, AppHostPortTable::Shared())
{
}

HttpdSiteConfig::HttpdSiteConfig(std::string_view cfgFilePathAndName, AppHostPortTable& appHostPorts,
                                 bool takeEnvironment)
{
    if (Trim(cfgFilePathAndName).empty())
        throw std::invalid_argument("string is null");
    const std::string path = FullPath(cfgFilePathAndName);
    // With an error code the check returns false instead of throwing a filesystem error, so each
    // failure ends in the message below.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("Can't found \"" + path + "\"");

    const std::size_t slash = path.rfind('/');
    // "/conf/shop" gives the site name "shop". It must be set before ReadAppHostPort, which builds
    // the variable's name from it.
    Def_SiteName = slash == std::string::npos ? path : path.substr(slash + 1);
    ReadAppHostPort(appHostPorts, takeEnvironment);

    const QelCommon::ConfigDictionary kv = QelCommon::ConfigHandler::ParseConfig(std::string_view(path));
    // Keys are handled in the order they first appear, each with all its
    // values (keys differing only in case count as one), so a key sees the
    // values of the keys that appeared before it, whatever their later lines.
    std::vector<std::pair<std::string, std::vector<const std::string*>>> keys;
    // Keys are compared in lower case, so "Port" and "port" end up in one entry, placed where the
    // first of them stood.
    for (const auto& [key, values] : kv) {
        std::string lower = ToLower(key);
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == lower; });
        if (it == keys.end()) {
            keys.emplace_back(std::move(lower), std::vector<const std::string*>{});
            it = keys.end() - 1;
        }
        // Only pointers are kept; they stay valid because kv is const and lives until the
        // constructor ends.
        for (const std::string& v : values)
            it->second.push_back(&v);
    }
    _collectDenyDirs = true;
    for (const auto& [key, values] : keys)
        for (const std::string* v : values)
            ParseCfgKeyValue(key, *v);
    _collectDenyDirs = false;
    // Denied directories are relative to the final virtual root, wherever
    // "root" stands in the file.
    for (const std::string& v : _pendingDenyDirs)
        ParseDenyDirs(v);
    _pendingDenyDirs.clear();
    // Needs the final Def_pRoot, so it runs after the last key.
    ResolveSiteRootPath();
}

// Finds the application port for the site, first in its environment variable and then in the
// shared table. A variable that is set but unreadable gives 0 and the table is not asked.
void HttpdSiteConfig::ReadAppHostPort(AppHostPortTable& appHostPorts, bool takeEnvironment)
{
    const std::string name = SiteName();
    const std::string var = "APPHOST_PORT_" + name;
    const char* env = std::getenv(var.c_str());
    if (env && *env) {
        AppHostPort = TryParseInt32(env).value_or(0);
        if (AppHostPort != 0) {
            if (AppHostPort > 0 && AppHostPort <= 65535)
                appHostPorts.TryAdd(name, static_cast<uint16_t>(AppHostPort));
            // Once the variable is removed, a later load of the site can find the port only in the
            // table, so the entry is made first.
            if (takeEnvironment)
                ::unsetenv(var.c_str());
        }
        return;
    }
    if (auto port = appHostPorts.TryGet(name))
        AppHostPort = *port;
}

// Handles one value of one key. Settings with a single value are replaced by a later line, while
// most list settings grow with each line. Empty values and unknown keys are ignored, so the
// defaults stay.
void HttpdSiteConfig::ParseCfgKeyValue(std::string_view rawKey, std::string_view value)
{
    if (rawKey.empty() || value.empty())
        return;
    const std::string key = ToLower(rawKey);

    if (key == "port") {
        const auto p = TryParseInt32(value);
        // Text, 0 and 70000 all give 80. ParseAppHost and ParseAppPorts leave this port out of
        // their lists, but only if "port" appears before their keys.
        Def_ServerPort = (!p || *p < 1 || *p > 65534) ? 80 : *p;
    } else if (key == "root" || key == "rootpath") {
        if (ToLower(value) == "none") {
            Def_vRoot.assign(1, '/');
            Def_NoRoot = true;
            return;
        }
        std::string vPath, pDir;
        // A root that cannot be parsed is treated like "none": the virtual root is "/" and the
        // site is marked as having no folder.
        if (!QelCommon::SiteConfig::TryParseSiteRoot(value, vPath, pDir)) {
            Def_vRoot.assign(1, '/');
            Def_NoRoot = true;
            return;
        }
        Def_vRoot = vPath;
        Def_pRoot = pDir;
        // Here the virtual path is kept and only the folder is dropped; ResolveSiteRootPath then
        // falls back to the installation folder.
        if (ToLower(pDir) == "none") {
            Def_pRoot.clear();
            Def_NoRoot = true;
        }
    } else if (key == "addr" || key == "address") {
        // The wildcard forms leave the address as it is. Other text that is not an IP address,
        // such as a host name, sets it to 0.
        if (value == "*" || value == "0.0.0.0" || value == "any")
            return;
        std::string_view text = value;
        if (value == "local" || value == "localhost")
            text = "127.0.0.1";
        SiteIpAddress = QelCommon::QelFuncs::IsIpAddress(text) ? QelCommon::QelFuncs::IpAddressToNetAddress(text) : 0;
    } else if (key == "host" || key == "hosts") {
        Def_HostDomains = ParseHosts(value);
    } else if (key == "proxy" || key == "reproxy") {
        Def_ProxyList.emplace_back(value);
    } else if (key == "nolog") {
        SiteNotWriteLog = IsTrue(value);
    } else if (key == "nofile" || key == "nofileto") {
        if (!Trim(value).empty())
            SiteNoFileRouteTo = value;
    } else if (key == "indexs" || key == "indexes") {
        // A value without any page name, such as ",", replaces the earlier list with an empty one.
        Def_IndexPages = ParseIndexPage(value).value_or(std::vector<std::string>{});
    } else if (key == "rewrite") {
        Def_RewriteList.emplace_back(value);
    } else if (key == "denyfrom" || key == "ip.deny") {
        AppendList(Def_DenyFromIp, value);
    } else if (key == "allowfrom" || key == "ip.allow") {
        AppendList(Def_AllowFromIp, value);
    } else if (key == "denydirs") {
        // While the constructor reads the file the value is only stored, since a later "root" line
        // could still change the virtual root; at other times it is parsed at once.
        if (_collectDenyDirs)
            _pendingDenyDirs.emplace_back(value);
        else
            ParseDenyDirs(value);
    } else if (key == "fastcgi" || key == "fastcgi.add") {
        ParseFastCgi(value);
    } else if (key == "usegzip") {
        // Can only switch compression on: "false" leaves the setting as it was. "usehttps" works
        // the same way.
        if (IsTrue(value))
            SiteUseGZipCompress = true;
    } else if (key == "usehttps") {
        if (IsTrue(value))
            SiteUseHttps = true;
    } else if (key == "checkquery") {
        SiteCheckQuery = IsTrue(value);
    } else if (key == "keepalive" || key == "keep_alive") {
        if (Trim(value).empty())
            return;
        const std::string l = ToLower(value);
        SiteKeepAlive = l == "true" || l == "yes";
    } else if (key == "owinmain" || key == "owinadapter") {
        SiteOwinMain = value;
    } else if (key == "ssl") {
        ParseSslBox(value);
    } else if (key == "ssl.certificate") {
        SslCertificate.emplace_back(value);
    } else if (key == "ssl.certificatekey") {
        SslCertificateKey.emplace_back(value);
    } else if (key == "ssl.protocol") {
        SslProtocol = value;
    } else if (key == "ssl.ciphers") {
        SslCiphers = value;
    } else if (key == "aspnet.exts" || key == "aspnet_exts") {
        if (Trim(value).empty())
            return;
        const std::string lower = ToLower(value);
        // One leading dot is dropped, and extensions that are built in or already listed are
        // skipped, so ".ABC,abc" adds "abc" at most once.
        for (std::string_view part : Split(lower, ",;", false)) {
            part = Trim(part);
            if (!part.empty() && part.front() == '.')
                part.remove_prefix(1);
            if (part.empty())
                continue;
            const auto& builtIn = QelCommon::QelFuncs::AspNetExtensions;
            if (std::find(builtIn.begin(), builtIn.end(), part) != builtIn.end())
                continue;
            if (std::find(Def_SelfAspxExt.begin(), Def_SelfAspxExt.end(), part) != Def_SelfAspxExt.end())
                continue;
            Def_SelfAspxExt.emplace_back(part);
        }
    } else if (key == "forward_bind") {
        // Collected in a separate list and then moved in, so a later line replaces the earlier
        // binds instead of adding to them.
        std::vector<std::string> binds;
        AppendList(binds, value);
        Def_ProxyBind = std::move(binds);
    } else if (key == "host.redirect") {
        SiteHostRedirect.emplace_back(value);
    } else if (key == "responsehandler.add") {
        ParseRespHandlerAdd(value);
    } else if (key == "user" || key == "aspnet.user") {
        SiteUser = Trim(value);
    } else if (key == "apphost") {
        ParseAppHost(value);
    } else if (key == "app.port" || key == "app.ports" || key == "apphost.port" || key == "apphost.ports") {
        ParseAppPorts(value);
    }
}

// Reads name=value parts separated by semicolons and collects the ports from those that name one.
// With server port 80 and application port 6000, "{port=5000,auto,80}" adds 5000 and 6000; 80 is
// dropped because the server itself listens there.
void HttpdSiteConfig::ParseAppHost(std::string_view value)
{
    AppHostSelected = true;
    const std::string_view list = TrimChars(value, "{}\"'");
    for (std::string_view part : Split(list, ";", false)) {
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        const std::string name = ToLower(Trim(part.substr(0, eq)));
        if (name != "port" && name != "appport" && name != "ports")
            continue;
        std::vector<int32_t> taken;
        for (std::string_view item : Split(part.substr(eq + 1), ",", true)) {
            if (item == "auto") {
                if (AppHostPort != 0)
                    taken.push_back(AppHostPort);
                continue;
            }
            const auto p = TryParseInt32(item);
            if (!p || *p < 0 || *p > 65535 || *p == Def_ServerPort)
                continue;
            // Port 0 means the same as "auto": the application port if there is one, otherwise
            // nothing.
            if (*p == 0) {
                if (AppHostPort != 0)
                    taken.push_back(AppHostPort);
                continue;
            }
            taken.push_back(*p);
        }
        BridgePort.insert(BridgePort.end(), taken.begin(), taken.end());
        if (!BridgePort.empty())
            Def_NoRoot = true;
    }
    // Without a usable port in the value, the application port found at the start is used. If that
    // is missing too, the list stays empty and BridgeUnixPath names a socket instead.
    if (BridgePort.empty() && AppHostPort > 0)
        BridgePort.push_back(AppHostPort);
}

// Takes a plain list of ports from 10 to 65535, without "auto". With server port 80, "8081;9;80"
// adds only 8081.
void HttpdSiteConfig::ParseAppPorts(std::string_view value)
{
    for (std::string_view part : Split(value, ",;", true)) {
        const auto p = TryParseInt32(part);
        if (p && *p >= 10 && *p <= 65535 && *p != Def_ServerPort)
            BridgePort.push_back(*p);
    }
    if (!BridgePort.empty())
        Def_NoRoot = true;
}

std::vector<std::string> HttpdSiteConfig::ParseHosts(std::string_view value)
{
    if (value.empty())
        return {"*"};
    std::vector<std::string> hosts;
    for (std::string_view part : Split(value, ",;", false))
        hosts.emplace_back(Trim(part));
    return hosts;
}

// Returns the page names in the order given, trimmed and without blanks, or nothing when no name
// remains.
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
    if (pages.empty())
        return std::nullopt;
    return pages;
}

// Stores each directory relative to the virtual root. With the root "/app/", the entries
// "/app/data", "~/data" and "data" all become "data".
void HttpdSiteConfig::ParseDenyDirs(std::string_view value)
{
    const std::string vroot = SiteVirtualRoot();
    for (std::string_view part : Split(value, ",", false)) {
        part = Trim(part);
        if (part.empty())
            continue;
        if (part.front() == '/') {
            // The root itself is not longer than vroot and adds nothing; "~/" is likewise too
            // short in the branch below.
            if (part.size() > vroot.size()) {
                const std::string_view rest = Trim(part.substr(vroot.size()));
                if (!rest.empty())
                    Def_DenyDir.emplace_back(rest);
            }
        } else if (part.front() == '~') {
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

void HttpdSiteConfig::ParseFastCgi(std::string_view value)
{
    const std::size_t bar = value.find('|');
    if (bar == std::string_view::npos || bar < 2)
        return;
    const auto parts = Split(value, "|", false);
    const std::string_view target = parts[1];
    const std::size_t colon = target.find(':');
    // The scheme needs at least three characters, the length of "tcp".
    if (colon == std::string_view::npos || colon < 3)
        return;

    FastCgiInfo info;
    for (std::string_view ext : Split(parts[0], ",", false))
        info.PageExt.push_back(ToLower(ext));
    const std::string_view scheme = target.substr(0, colon);
    if (EqualsNoCase(scheme, "socket")) {
        // Takes everything after the first colon, so a socket path may itself contain colons.
        const std::string_view sock = Trim(target.substr(colon + 1));
        if (sock.empty())
            return;
        info.FcgiType = FCgiConnectType::UNIX;
        info.SockPath = sock;
        info.IPOrDomain.clear();
        info.Port = 9000;
    } else if (EqualsNoCase(scheme, "tcp")) {
        const auto items = Split(target, ":", false);
        const std::string_view host = Trim(items[1]);
        if (host.empty())
            return;
        info.FcgiType = FCgiConnectType::TCP;
        info.IPOrDomain = host;
        info.SockPath.clear();
        // A missing or unreadable port becomes 9000.
        info.Port = items.size() > 2 ? TryParseInt32(items[2]).value_or(9000) : 9000;
    } else {
        return;
    }
    SiteFastCgiList.push_back(std::move(info));
}

// Reads the braced form of the separate "ssl." keys, as in
// "{certificate=/a.pem;certificatekey=/a.key}". Certificates and keys are added to the lists those
// keys fill, while the protocol is replaced.
void HttpdSiteConfig::ParseSslBox(std::string_view value)
{
    while (!value.empty() && value.front() == '{')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '}')
        value.remove_suffix(1);
    // At least two parts are required, so a certificate given here without anything else is
    // ignored.
    const auto parts = Split(value, ";", true);
    if (parts.size() < 2)
        return;
    for (std::string_view part : parts) {
        // Splits at the first equals sign, so the value may contain more of them.
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view k = part.substr(0, eq);
        const std::string_view v = part.substr(eq + 1);
        if (k.empty() || v.empty())
            continue;
        const std::string lk = ToLower(k);
        if (lk == "certificate" || lk == "certificatefile")
            SslCertificate.emplace_back(v);
        else if (lk == "certificatekey" || lk == "certificatekeyfile")
            SslCertificateKey.emplace_back(v);
        else if (lk == "protocol")
            SslProtocol = v;
    }
}

// Turns "X-Test : on" into the header line "X-Test: on". A line without a name or a value is
// dropped, and so is one that names the Server header.
void HttpdSiteConfig::ParseRespHandlerAdd(std::string_view value)
{
    const std::string_view line = TrimChars(value, "\n\r\"");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon < 1 || line.back() == ':')
        return;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view v = Trim(line.substr(colon + 1));
    if (name.empty() || v.empty() || EqualsNoCase(name, "Server"))
        return;
    // The line goes into every response head of the site as it stands.
    if (!QelCommon::HttpSyntax::IsToken(name) || !IsCleanHeaderValue(v))
        return;
    RespHandlers.push_back(std::string(name) + ": " + std::string(v));
}

// Gives the root a slash at both ends: "app" becomes "/app/", while empty or blank text becomes
// "/". ParseDenyDirs cuts by this length and relies on the closing slash.
std::string HttpdSiteConfig::NormaliseVirtualRoot(std::string_view vRoot)
{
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

// An empty list means that no restriction was configured, which is reported as "*".
std::vector<std::string> HttpdSiteConfig::SiteAllowFromList() const
{
    if (Def_AllowFromIp.empty())
        return {"*"};
    return Def_AllowFromIp;
}

// Names a socket only when "apphost" was given and no port was found; for the site "shop" it is
// "/tmp/qel_dotnet_core-shop". Ports may be added by later keys, so the answer is final only after
// the whole file is read.
std::optional<std::string> HttpdSiteConfig::BridgeUnixPath() const
{
    if (AppHostSelected && BridgePort.empty())
        return "/tmp/qel_dotnet_core-" + SiteName();
    return std::nullopt;
}

// Sets the folder files are served from. An empty setting, or one that does not name an existing
// directory, falls back to the installation folder.
void HttpdSiteConfig::ResolveSiteRootPath()
{
    const std::string root = InstallationRoot();
    std::string dir(Trim(Def_pRoot));
    if (dir.empty())
        dir = root;
    dir = FullPath(dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        dir = root;
    // The stored path ends with a slash, so a relative path can be appended directly.
    _siteRootPath = WithTrailingSlash(dir);
}

}  // namespace QelHttpd::Httpd
