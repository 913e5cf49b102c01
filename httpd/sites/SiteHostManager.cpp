/*
 * Turns one site's configuration into lookup tables, then answers questions about a request from
 * them: whether the site serves this host and path, and whether the request is redirected,
 * rewritten, refused or relayed. The constructor copies the basic values before it calls the parse
 * helpers, because those read them, and TLS coverage is checked after the context has been
 * created. The request methods are const and read the tables without a lock. Redirect, rewrite and
 * proxy rules are walked in configuration order and the first hit decides, while virtual hosts are
 * ranked by score. The log writer and the path check are process-wide and shared by all sites.
 */
#include "httpd/sites/SiteHostManager.h"

#include "common/LibSslHelper.h"
#include "common/QelFuncs.h"
#include "common/QelFuncsBytes.h"
#include "httpd/base/HttpdText.h"
#include "httpd/logging/Log.h"
#include "httpd/security/RequestSecurityModule.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace QelHttpd {

namespace {

// Folds ASCII letters whatever the locale; bytes from 0x80 up pass unchanged, so UTF-8 text stays
// intact.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = Lower(c);
    return out;
}

bool IEquals(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IStartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool IEndsWith(std::string_view s, std::string_view suffix)
{
    // Without the size test the subtraction would wrap around for a short s, and substr would
    // throw.
    return s.size() >= suffix.size() && IEquals(s.substr(s.size() - suffix.size()), suffix);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Guards the writer held by SysLogTarget, since a std::function cannot be replaced while another
// thread copies it.
std::mutex g_hookLock;
SiteHostManager::SysLogWriter& SysLogTarget()
{
    // Built on first use, so a call made during static initialisation still finds a constructed
    // writer.
    static SiteHostManager::SysLogWriter writer;
    return writer;
}
// A plain function pointer fits into an atomic, so a rewrite can load it without taking
// g_hookLock.
std::atomic<SiteHostManager::SafePathCheck> g_safePathCheck{&SiteHostManager::DefaultSafePathCheck};

}  // namespace

// ---- hooks ----

void SiteHostManager::SetSysLogWriter(SysLogWriter writer)
{
    std::lock_guard lock(g_hookLock);
    SysLogTarget() = std::move(writer);
}

void SiteHostManager::SysLog(std::string_view text)
{
    // The writer is copied under the lock and called after its release, so a slow writer does not
    // hold up other threads and one that calls SetSysLogWriter does not deadlock.
    SysLogWriter writer;
    {
        std::lock_guard lock(g_hookLock);
        writer = SysLogTarget();
    }
    if (writer)
        writer(text);
    else
        Log::WriteSysLog(text);
}

void SiteHostManager::SetSafePathCheck(SafePathCheck check)
{
    // Null puts the default back, so the stored pointer can be called without a test.
    g_safePathCheck.store(check != nullptr ? check : &DefaultSafePathCheck);
}

// Accepts or refuses the path as it stands and changes nothing in it; safePath is written only on
// success.
bool SiteHostManager::DefaultSafePathCheck(std::string_view path, std::string& safePath)
{
    if (path.empty() || path.front() != '/')
        return false;
    // The cast matters where char is signed: UTF-8 bytes would be negative there, compare below
    // 0x20 and be refused. Refusing '%' means an escape still undecoded, such as %2e for a dot,
    // does not get past the segment test below.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '%')
            return false;
    for (std::string_view segment : HttpdText::Split(path, "/", true))
        if (segment == "." || segment == "..")
            return false;
    safePath.assign(path);
    return true;
}

// ---- construction ----

SiteHostManager::SiteHostManager(Httpd::HttpdSiteConfig cfg) : _config(std::move(cfg))
{
    // The filter must exist before ParseAllowIpList fills it, and the name, virtual root and hosts
    // copied here are read by the helpers called further down.
    _addressFilter = std::make_unique<IPAddrBlacklist>();
    _siteName = _config.SiteName();
    _virtualRoot = _config.SiteVirtualRoot();
    _rootPath = _config.SiteRootPath();
    _hosts = _config.SiteHosts();
    // A site without a root folder has no URL map: an empty root would map
    // URLs onto the file system's root.
    if (!_rootPath.empty()) {
        _urlMap = std::make_unique<HttpdUrlMap>(_rootPath, _virtualRoot, _config.SiteIndexPages());
        // Joined without a separator, so the root path has to end in '/'. The name stays empty for
        // a site without a root folder.
        _offlineFile = _rootPath + "app_offline.htm";
    }
    for (const std::string& warning : _config.LoadWarnings())
        Warn(warning);
    _useGZip = _config.SiteUseGZipCompress;
    _staticHeaderLines = _config.RespHandlers;
    if (_useGZip)
        _staticHeaderLines.emplace_back("Vary: Accept-Encoding");

    // The order counts in one place: CheckTlsCoverage reads the context that CreateSslContext may
    // have set. An exception from a helper abandons the whole site.
    ParseHostRedirects();
    ParseDenyDirs();
    ParseRewriteRules();
    CreateBridges();
    ParseAllowIpList();
    ParseReproxyRules();
    CreateSslContext();
    CheckTlsCoverage();
    FillAspxExts();
}

// Counts the message as well as logging it, which is what WarningCount reports; a message sent
// straight to SysLog would be missing from that count.
void SiteHostManager::Warn(std::string_view text)
{
    ++_warningCount;
    SysLog(text);
}

void SiteHostManager::ParseHostRedirects()
{
    // Without configured lines the optional stays empty. With lines that all prove unusable it
    // holds an empty list, which redirects nothing either.
    if (_config.SiteHostRedirect.empty())
        return;
    std::vector<HostRedirectRule> rules;
    for (const std::string& line : _config.SiteHostRedirect) {
        auto parts = HttpdText::Split(line, " ,\t", true);
        if (parts.size() < 2)
            continue;
        // A line reads: from host, to host, optional status. The status stays 301 unless the third
        // word is exactly 301 or 302.
        HostRedirectRule rule{std::string(parts[0]), std::string(parts[1]), 301};
        if (parts.size() > 2) {
            int status = 0;
            auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), status);
            // Comparing end with the end of the word rejects trailing text: "302x" parses as 302
            // but stops early, so the rule keeps 301.
            if (ec == std::errc() && end == parts[2].data() + parts[2].size() && (status == 301 || status == 302))
                rule.Status = status;
        }
        rules.push_back(std::move(rule));
    }
    _hostRedirects = std::move(rules);
}

void SiteHostManager::ParseDenyDirs()
{
    // The trailing slash is dropped because the folder names bring their own leading one: root "/"
    // gives "/bin/", root "/app/" gives "/app/bin/".
    const std::string base = _virtualRoot.ends_with('/') ? _virtualRoot.substr(0, _virtualRoot.size() - 1) : _virtualRoot;
    for (const char* dir : {"/bin/", "/app_code/", "/app_data/", "/views/"})
        _denyDirs.push_back(base + dir);
    if (auto dirs = _config.SiteDenyDirs()) {
        for (const std::string& entry : *dirs) {
            std::string dir = base + "/" + entry;
            // The closing slash keeps the prefix test in IsDenyUrl to whole folder names:
            // "/private/" does not match "/private2/x".
            if (!dir.ends_with('/'))
                dir.push_back('/');
            _denyDirs.push_back(std::move(dir));
        }
    }
}

void SiteHostManager::ParseRewriteRules()
{
    auto lines = _config.SiteRewriteList();
    if (!lines)
        return;
    for (const std::string& line : *lines) {
        auto parts = HttpdText::Split(line, " \t", true);
        // A line that is not exactly a pattern and a replacement is dropped without a warning, as
        // is one for which Create gives no rule. The order of the rest is kept, because the first
        // match wins.
        if (parts.size() != 2)
            continue;
        if (auto rule = UrlRewriteRule::Create(parts[0], std::string(parts[1])))
            _rewriteRules.push_back(std::move(*rule));
    }
}

void SiteHostManager::CreateBridges()
{
    // An application host (ports or its unix path) takes the site's
    // requests whatever its root; a site with a root folder and no
    // application host has its own worker. Any other site (no root folder,
    // or "root = none") has nothing to relay to: past its proxy rules it
    // answers 404.
    if (_config.HasAppHost()) {
        const auto unixPath = _config.BridgeUnixPath();
        const auto& ports = _config.BridgePort;
        // An application port equal to the site's own would make the site relay to itself.
        // Returning here leaves both bridges null, and the site is still loaded.
        if (std::find(ports.begin(), ports.end(), _config.SitePort()) != ports.end()) {
            Warn("*** AppHost: Application port setting error, Site name:" + _siteName);
            return;
        }
        // The site user is passed on only together with a unix path; for ports it is empty.
        _appHostBridge = LocallyBridgeEngine::Create(_siteName, unixPath, ports, unixPath ? _config.SiteUser : "");
    } else if (_config.HasAspNetBridge()) {
        _aspNetBridge = LocallyBridgeEngine::Create(_siteName, std::nullopt, {});
    }
}

void SiteHostManager::ParseAllowIpList()
{
    // A bad entry costs a warning and nothing more: the remaining entries are still added and the
    // site still loads.
    for (const std::string& entry : _config.SiteAllowFromList())
        if (!_addressFilter->AddAllowIp(entry))
            Warn("Site '" + _siteName + "': allow entry '" + entry + "' is not an address range; it admits nobody.");
    if (auto denied = _config.SiteDenyFromList())
        for (const std::string& entry : *denied)
            if (!_addressFilter->AddDenyIp(entry))
                Warn("Site '" + _siteName + "': deny entry '" + entry + "' is not an address range; ignored.");
}

void SiteHostManager::ParseReproxyRules()
{
    auto lines = _config.SiteReproxySets();
    if (!lines)
        return;
    for (const std::string& line : *lines) {
        auto rule = ReproxyFuncs::ParseSiteProxy(line);
        if (!rule)
            continue;
        rule->BindAddresses = _config.SiteProxyBind();
        // "/~" stands for the site's virtual root. With root "/app/", "/~/api/" first becomes
        // "/app//api/", and the loop drops the doubled slash to give "/app/api/", which a request
        // path can start with.
        if (rule->VirtualPath.starts_with("/~")) {
            const std::string joined = _virtualRoot + rule->VirtualPath.substr(2);
            std::string path;
            path.reserve(joined.size());
            for (char c : joined)
                if (c != '/' || !path.ends_with('/'))
                    path.push_back(c);
            rule->VirtualPath = std::move(path);
        }
        // Held by shared_ptr, so a rule handed out by MatchReproxy stays alive for as long as its
        // user keeps it.
        _reproxyRules.push_back(std::move(rule));
    }
}

void SiteHostManager::CreateSslContext()
{
    // Both halves are needed; with one missing the site has no context of its own, and no error is
    // raised here.
    if (_config.SslCertificate.empty() || _config.SslCertificateKey.empty())
        return;
    try {
        auto created = QelCommon::LibSslHelper::CreateCTX(_config.SslCertificate, _config.SslCertificateKey,
                                                          _config.SslProtocol, _config.SslCiphers);
        _sslCtx = std::move(created.Ctx);
        for (const std::string& warning : created.Warnings)
            Warn("SSL setting of site '" + _siteName + "': " + warning);
    } catch (const std::exception& e) {
        // An HTTPS site without its certificate would fail every hand-shake
        // or answer with another site's certificate.
        if (_config.SiteUseHttps)
            throw std::runtime_error("Site file " + _config.FilePath() + ": its certificate or key cannot be loaded (" +
                                     e.what() + "); the site is not loaded.");
        Warn("Error create ssl CTX. Site name:'" + _siteName + "'.\n" + e.what());
    }
}

// An HTTPS site without certificates of its own is served by the context
// chosen for the client's server name among all loaded sites, else by the
// default one; without either its hand-shakes fail.
void SiteHostManager::CheckTlsCoverage()
{
    // One of three things ends the check: the site is not HTTPS, it has its own context, or a
    // default context exists to fall back on.
    if (!_config.SiteUseHttps || _sslCtx != nullptr || QelCommon::LibSslHelper::DefaultCTX() != nullptr)
        return;
    std::string uncovered;
    for (const std::string& host : _hosts) {
        // An empty or catch-all entry names no server that could be looked up, so it counts as
        // uncovered without a search.
        const bool any = host.empty() || host == "*" || host == "*.*";
        if (any || QelCommon::LibSslHelper::FindCtxByServerName(host) == nullptr)
            uncovered += (uncovered.empty() ? "" : ", ") + (host.empty() ? std::string("(empty)") : host);
    }
    if (!uncovered.empty())
        Warn("* Warning: site file " + _config.FilePath() +
             ": an HTTPS site without ssl settings of its own, and no loaded certificate covers its host names (" +
             uncovered + ") nor is there a default one; its TLS hand-shakes fail.");
}

void SiteHostManager::FillAspxExts()
{
    // Stores extensions trimmed, in lower case and without duplicates, which lets IsAspx lower its
    // argument once and compare with ==.
    auto add = [this](std::string_view ext) {
        std::string e = Lowered(TrimBlanks(ext));
        if (!e.empty() && std::find(_aspxExts.begin(), _aspxExts.end(), e) == _aspxExts.end())
            _aspxExts.push_back(std::move(e));
    };
    for (std::string_view ext : QelCommon::QelFuncs::AspNetExtensions)
        add(ext);
    if (auto own = _config.SiteAspxFileExt())
        for (const std::string& ext : *own)
            add(ext);
}

// ---- virtual hosts ----

int SiteHostManager::MatchDomain(std::string_view entry, std::string_view host)
{
    if (host.empty() || host.size() < entry.size())
        return 0;
    if (entry == "localhost")
        entry = "127.0.0.1";
    if (IEquals(entry, host))
        return static_cast<int>(host.size()) + 10000;
    if (entry.size() > 2 && entry.starts_with("*.")) {
        std::string_view suffix = entry.substr(1);
        if (host.size() > suffix.size() && IEndsWith(host, suffix))
            return 2 * static_cast<int>(host.size()) + 5000;
    }
    return 0;
}

int SiteHostManager::MatchHostDomains(std::string_view host) const
{
    // The best entry counts, not the first, so the order of the host list does not affect the
    // score.
    int best = 0;
    for (const std::string& entry : _hosts)
        best = std::max(best, MatchDomain(entry, host));
    return best;
}

// Port, local address, host and virtual root must all fit; the first that does not gives 0.
// Otherwise their scores are added so that a caller can prefer the more specific site. A site
// bound to the address, naming "example.com" exactly and rooted at "/app/" gets 10000 + 10011 + 10
// = 20021.
int SiteHostManager::Match(std::string_view host, std::string_view path, int port, int64_t localAddress) const
{
    if (_config.SitePort() != port)
        return 0;
    int score = 0;
    // A configured address of 0 leaves the site open to every local address, without the bonus.
    if (_config.SiteIpAddress != 0) {
        if (_config.SiteIpAddress != localAddress)
            return 0;
        score += 10000;
    }
    const bool anyHost = _hosts.empty() || std::any_of(_hosts.begin(), _hosts.end(), [](const std::string& h) {
                             return h == "*" || h == "*.*";
                         });
    // A catch-all gets a flat 100, far below a named or wildcard match, so it wins only where no
    // such site fits at the same address rank.
    if (anyHost) {
        score += 100;
    } else {
        // Declared outside the inner block because host becomes a view into it and is used after
        // that block. A request without a host is matched by the local address it arrived on.
        std::string fallback;
        if (host.empty()) {
            fallback = localAddress > 0 ? QelCommon::QelFuncs::NetAddressToIpString(static_cast<uint32_t>(localAddress))
                                        : std::string("127.0.0.1");
            host = fallback;
        }
        const int hostScore = MatchHostDomains(host);
        if (hostScore == 0)
            return 0;
        score += hostScore;
    }
    if (_virtualRoot == "/")
        return score;
    if (TrimBlanks(path).empty() || path == "/")
        return 0;
    std::string p(path);
    // With the slash added, "/app" belongs to root "/app/", while "/apple" becomes "/apple/" and
    // does not.
    if (!p.ends_with('/'))
        p.push_back('/');
    if (!IStartsWith(p, _virtualRoot))
        return 0;
    // A longer root scores higher, so "/app/admin/" (+22) beats "/app/" (+10) when both contain
    // the path.
    return score + 2 * static_cast<int>(_virtualRoot.size());
}

// ---- request rules ----

bool SiteHostManager::TryHostRedirect(std::string_view host, std::string_view path, std::string_view query,
                                     bool isHttps, std::string& location, int& status) const
{
    if (!_hostRedirects)
        return false;
    for (const HostRedirectRule& rule : *_hostRedirects) {
        // A host that is already a rule's target ends the search, even if a later rule names it as
        // a source. This prevents a redirect loop between hosts, and it depends on the order of
        // the rules.
        if (rule.To == host)
            return false;
        if (rule.From != host)
            continue;
        status = rule.Status;
        location.clear();
        if (!IStartsWith(rule.To, "http"))
            location = isHttps ? "https://" : "http://";
        location.append(rule.To).append(path);
        if (!query.empty())
            location.append("?").append(query);
        return true;
    }
    return false;
}

bool SiteHostManager::UrlMatchAndReplace(std::string_view url, std::string& result) const
{
    for (const UrlRewriteRule& rule : _rewriteRules) {
        // A rule with an empty replacement is passed over, so it does not stop later rules from
        // being tried.
        if (rule.Replacement().empty())
            continue;
        if (auto replaced = rule.Apply(url)) {
            result = std::move(*replaced);
            return true;
        }
    }
    // Without a match the result still receives the URL unchanged, so callers can use it in both
    // cases.
    result.assign(url);
    return false;
}

UrlRewriteOutcome SiteHostManager::ParseUrlRewrite(RequestPathFields& request) const
{
    if (_rewriteRules.empty())
        return UrlRewriteOutcome::Unchanged;
    // Rules see path and query as one text, which lets a pattern match on or move parts of the
    // query.
    std::string url = request.Path;
    if (!request.QueryString.empty())
        url.append("?").append(request.QueryString);
    std::string result;
    if (!UrlMatchAndReplace(url, result))
        return UrlRewriteOutcome::Unchanged;
    std::string newPath = result;
    std::optional<std::string> newQuery;
    // "/item?id=5" splits into path "/item" and query "id=5". A '?' in first place is not split
    // off and stays in the path, which the default check refuses because it does not begin with
    // '/'.
    if (auto q = result.find('?'); q != std::string::npos && q >= 1) {
        newPath = result.substr(0, q);
        newQuery = result.substr(q + 1);
    }
    // The rewritten path is as untrusted as the one the client sent.
    std::string safePath;
    // Tested before the request is touched, so a refused rewrite leaves its fields as they were.
    if (!g_safePathCheck.load()(newPath, safePath))
        return UrlRewriteOutcome::Refused;
    request.Path = safePath;
    request.MappedPath = std::move(safePath);
    if (newQuery) {
        // The bytes are copied first because the next line moves the string away.
        request.QueryBytes = std::vector<uint8_t>(newQuery->begin(), newQuery->end());
        request.QueryString = std::move(*newQuery);
    } else {
        // A result without '?' drops the client's query: a rule has to carry it over if it is to
        // survive.
        request.QueryString.clear();
        request.QueryBytes.reset();
    }
    return UrlRewriteOutcome::Rewritten;
}

bool SiteHostManager::IsDenyUrl(std::optional<std::string_view> pathIn) const
{
    if (_denyDirs.empty() || (pathIn && *pathIn == "/"))
        return false;
    // A missing or empty path is denied as soon as the site has deny folders.
    if (!pathIn || pathIn->empty())
        return true;
    std::string path(*pathIn);
    // Backslashes are turned round first, so "/bin\x.dll" is caught by the entry "/bin/".
    std::replace(path.begin(), path.end(), '\\', '/');
    // Entries end in '/', so a path with no second slash, such as "/bin", lies in none of them.
    if (path.find('/', 1) == std::string::npos)
        return false;
    auto it = std::find_if(_denyDirs.begin(), _denyDirs.end(), [&](const std::string& d) { return IStartsWith(path, d); });
    if (it == _denyDirs.end())
        return false;
    if (*it != "/views/")
        return true;
    const auto dot = path.rfind('.');
    // Below "/views/" static files are let through. No dot, or fewer than two characters after the
    // last one, is denied at once: "/views/a.js" goes on to the extension test, "/views/a.c" does
    // not.
    if (dot == std::string::npos || dot == 0 || dot + 2 >= path.size())
        return true;
    return !RequestSecurityModule::IsStaticExtension(std::string_view(path).substr(dot + 1));
}

std::shared_ptr<ReproxyRule> SiteHostManager::MatchReproxy(std::string_view path) const
{
    for (const auto& rule : _reproxyRules) {
        // The second test lets "/api" reach a rule for "/api/" without a closing slash in the
        // request.
        const bool applies = path.starts_with(rule->VirtualPath) ||
                             (!path.ends_with('/') && (std::string(path) + "/").starts_with(rule->VirtualPath));
        if (!applies)
            continue;
        // An "ignore" rule ends the search with no proxy, so placed before a broader rule it
        // exempts its own folder from it.
        for (const std::string& option : rule->Options)
            if (Lowered(TrimBlanks(option)) == "ignore")
                return nullptr;
        return rule;
    }
    return nullptr;
}

bool SiteHostManager::IsAspx(std::string_view extension) const
{
    const std::string ext = Lowered(extension);
    // These five count whatever the lists contain. The extension is expected without its dot.
    if (ext == "cshtml" || ext == "aspx" || ext == "asmx" || ext == "ascx" || ext == "ashx")
        return true;
    return std::any_of(_aspxExts.begin(), _aspxExts.end(),
                       [&](const std::string& e) { return e == "*" || e == "*.*" || e == ext; });
}

bool SiteHostManager::IsFastCgiApp(std::string_view extension, Httpd::HttpdSiteConfig::FastCgiInfo& info) const
{
    if (extension.empty())
        return false;
    for (const auto& entry : _config.SiteFastCgiList) {
        // Compared as written, case included. The first entry that lists the extension is copied
        // to info; without one, info is left untouched.
        if (std::find(entry.PageExt.begin(), entry.PageExt.end(), extension) != entry.PageExt.end()) {
            info = entry;
            return true;
        }
    }
    return false;
}

std::string SiteHostManager::NoFileGotoRealPathAndFile() const
{
    if (_config.SiteNoFileRouteTo.empty() || !_urlMap)
        return {};
    // The router serves or runs what this names: it must be the file under
    // the site's root, never the route's URL read as a path from "/".
    return _urlMap->TargetFilePathAndName(_config.SiteNoFileRouteTo).File;
}

bool SiteHostManager::IsBadRequest(std::string_view method, std::string_view path, std::string_view query,
                                   std::string_view forwardedFor) const
{
    if (path.empty())
        throw std::invalid_argument("path");
    if (path.front() == '~')
        path.remove_prefix(1);
    // A path outside the virtual root is bad in itself. This also covers "~" alone, which is empty
    // by now.
    if (!IStartsWith(path, _virtualRoot))
        return true;
    // This thread's buffer: no allocation per request.
    thread_local std::string rest;
    // The root's closing slash is kept as the start of the rest: with root "/app/", "/app/x" is
    // cut at 4 and gives "/x". The security rules thus see the path as if the site were mounted at
    // "/". The root must not be empty, or the subtraction would wrap around.
    rest.assign(path.substr(_virtualRoot.size() - 1));
    if (rest.empty() || rest.front() != '/')
        rest.insert(rest.begin(), '/');
    return RequestSecurityModule::IsBadRequest(method, rest, query, forwardedFor, _config.SiteCheckQuery);
}

bool SiteHostManager::IsDenyClient(const QelCommon::QelNetAddress& client) const
{
    return _addressFilter->IsDenyClient(client);
}

}  // namespace QelHttpd
