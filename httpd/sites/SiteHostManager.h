// One loaded site: everything the router needs to answer a request for it,
// built once from the site's configuration and read-only afterwards.
#pragma once

#include "common/QelNetAddress.h"
#include "common/SslPtr.h"
#include "httpd/bridge/LocallyBridgeEngine.h"
#include "httpd/connection/RequestPathFields.h"
#include "httpd/proxy/ReproxyFuncs.h"
#include "httpd/sites/HttpdSiteConfig.h"
#include "httpd/sites/HttpdUrlMap.h"
#include "httpd/sites/IPAddrBlacklist.h"
#include "httpd/sites/UrlRewriteRule.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

struct HostRedirectRule {
    std::string From;
    std::string To;
    int Status = 301;
};

enum class UrlRewriteOutcome {
    Unchanged,  // no rule applied
    Rewritten,  // path, mapped path and query replaced
    Refused,    // the rewritten path is not a safe path: answer 403
};

class SiteHostManager {
public:
    // Writes one system-log text.
    using SysLogWriter = std::function<void(std::string_view)>;
    // Turns a URL path into its safe form (the intake's path check); false
    // refuses the path.
    using SafePathCheck = bool (*)(std::string_view path, std::string& safePath);

    // Throws std::runtime_error naming the site file when an HTTPS site's
    // certificate or key cannot be loaded.
    explicit SiteHostManager(Httpd::HttpdSiteConfig cfg);
    SiteHostManager(const SiteHostManager&) = delete;
    SiteHostManager& operator=(const SiteHostManager&) = delete;

    // ---- virtual hosts ----
    // 0 when the site does not answer; localAddress is the IPv4 value of
    // the local endpoint in network order.
    int Match(std::string_view host, std::string_view path, int port, int64_t localAddress) const;
    int MatchHostDomains(std::string_view host) const;
    static int MatchDomain(std::string_view entry, std::string_view host);

    // ---- request rules ----
    bool TryHostRedirect(std::string_view host, std::string_view path, std::string_view query, bool isHttps,
                        std::string& location, int& status) const;
    UrlRewriteOutcome ParseUrlRewrite(RequestPathFields& request) const;
    bool UrlMatchAndReplace(std::string_view url, std::string& result) const;
    bool IsDenyUrl(std::optional<std::string_view> path) const;
    std::shared_ptr<ReproxyRule> MatchReproxy(std::string_view path) const;
    bool IsAspx(std::string_view extension) const;
    bool IsFastCgiApp(std::string_view extension, Httpd::HttpdSiteConfig::FastCgiInfo& info) const;
    // The physical file of the site's no-file route; "" without a route or
    // when the route names no file.
    std::string NoFileGotoRealPathAndFile() const;
    // Throws std::invalid_argument for an empty path.
    bool IsBadRequest(std::string_view method, std::string_view path, std::string_view query,
                      std::string_view forwardedFor) const;
    // The address filter's verdict for a client.
    bool IsDenyClient(const QelCommon::QelNetAddress& client) const;

    // ---- parts ----
    const Httpd::HttpdSiteConfig& Config() const { return _config; }
    const std::string& SiteName() const { return _siteName; }
    const std::string& SiteVirtualRoot() const { return _virtualRoot; }
    const std::string& SiteRootPath() const { return _rootPath; }
    bool UseGZip() const { return _useGZip; }
    // The site's own response header lines, then "Vary: Accept-Encoding"
    // when its answers may be compressed (caches must key on it).
    const std::vector<std::string>& StaticHeaderLines() const { return _staticHeaderLines; }
    const std::string& OfflineFile() const { return _offlineFile; }
    // Only for a site with a root folder (HasRoot).
    HttpdUrlMap& UrlMap() const { return *_urlMap; }
    bool HasRoot() const { return _urlMap != nullptr; }
    IPAddrBlacklist& AddressFilter() const { return *_addressFilter; }
    const std::vector<std::string>& DenyDirs() const { return _denyDirs; }
    const std::vector<UrlRewriteRule>& RewriteRules() const { return _rewriteRules; }
    const std::optional<std::vector<HostRedirectRule>>& HostRedirects() const { return _hostRedirects; }
    const std::vector<std::shared_ptr<ReproxyRule>>& ReproxyRules() const { return _reproxyRules; }
    const std::vector<std::string>& AspxExts() const { return _aspxExts; }
    const std::shared_ptr<LocallyBridgeEngine>& AspNetBridge() const { return _aspNetBridge; }
    const std::shared_ptr<LocallyBridgeEngine>& AppHostBridge() const { return _appHostBridge; }
    // The site's own TLS context, served by name while the site is in the
    // table of loaded sites. Null without TLS.
    SSL_CTX* SslContext() const { return _sslCtx.get(); }
    // The host list as the site file gives it ("*" when it lists none).
    const std::vector<std::string>& Hosts() const { return _hosts; }
    // How many warnings building the site wrote to the system log (its
    // file's and its own).
    int WarningCount() const { return _warningCount; }

    // ---- process-wide hooks ----
    // Where construction messages go; the server's system log by default.
    static void SetSysLogWriter(SysLogWriter writer);
    static void SysLog(std::string_view text);
    // The path check a rewritten path passes; until the intake installs
    // its own, a minimal check that refuses dot segments, backslashes and
    // control characters.
    static void SetSafePathCheck(SafePathCheck check);
    static bool DefaultSafePathCheck(std::string_view path, std::string& safePath);

private:
    void ParseHostRedirects();
    void ParseDenyDirs();
    void ParseRewriteRules();
    void CreateBridges();
    void ParseAllowIpList();
    void ParseReproxyRules();
    void CreateSslContext();
    void CheckTlsCoverage();
    void FillAspxExts();
    void Warn(std::string_view text);

    Httpd::HttpdSiteConfig _config;
    std::string _siteName;
    std::string _virtualRoot;
    std::string _rootPath;
    std::string _offlineFile;
    bool _useGZip = true;
    std::vector<std::string> _staticHeaderLines;
    std::vector<std::string> _hosts;
    std::unique_ptr<IPAddrBlacklist> _addressFilter;
    std::unique_ptr<HttpdUrlMap> _urlMap;
    std::vector<std::string> _denyDirs;
    std::vector<UrlRewriteRule> _rewriteRules;
    std::optional<std::vector<HostRedirectRule>> _hostRedirects;
    std::vector<std::shared_ptr<ReproxyRule>> _reproxyRules;
    std::vector<std::string> _aspxExts;
    std::shared_ptr<LocallyBridgeEngine> _aspNetBridge;
    std::shared_ptr<LocallyBridgeEngine> _appHostBridge;
    QelCommon::SslCtxPtr _sslCtx;
    int _warningCount = 0;
};

}  // namespace QelHttpd
