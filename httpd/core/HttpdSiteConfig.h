// One site file parsed into the settings the site object, the router, the
// static-file server and the connectors read. Unknown keys and malformed
// values fall back to the defaults; only a missing or unreadable file and
// a root value with an empty part refuse the file.
#pragma once

#include "common/ConfigDictionary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {
class AppHostPortTable;
}

namespace QelHttpd::Httpd {

enum class FCgiConnectType : int32_t { NONE = 0, UNIX = 1, TCP = 2 };

class HttpdSiteConfig {
public:
    struct FastCgiInfo {
        std::vector<std::string> PageExt;
        FCgiConnectType FcgiType = FCgiConnectType::NONE;
        int32_t Port = 9000;
        std::string IPOrDomain;
        std::string SockPath;
    };

    // Reads the file; the application-host ports come from the process-wide
    // table unless another is given.
    explicit HttpdSiteConfig(std::string_view cfgFilePathAndName);
    // takeEnvironment false: the "APPHOST_PORT_<site>" variable is read but
    // left in place (for a reader other than the server, which must not
    // take it from the server's environment).
    HttpdSiteConfig(std::string_view cfgFilePathAndName, AppHostPortTable& appHostPorts,
                    bool takeEnvironment = true);

    // ---- fields ----
    std::string Def_vRoot = "/";
    std::string Def_pRoot;
    bool Def_NoRoot = false;
    std::string Def_SiteName = "QelWebSite";
    std::vector<std::string> Def_ProxyList;
    std::optional<std::vector<std::string>> Def_ProxyBind;
    std::optional<std::vector<std::string>> Def_HostDomains;
    int32_t Def_ServerPort = 80;
    std::vector<std::string> Def_IndexPages;
    std::vector<std::string> Def_RewriteList;
    std::vector<std::string> Def_DenyFromIp;
    std::vector<std::string> Def_AllowFromIp;
    std::vector<std::string> Def_SelfAspxExt;
    std::vector<std::string> Def_DenyDir;
    int32_t AppHostPort = 0;
    bool AppHostSelected = false;
    std::vector<std::string> RespHandlers;
    bool SiteNotWriteLog = false;
    std::vector<std::string> SslCertificate;
    std::vector<std::string> SslCertificateKey;
    std::string SslProtocol;
    std::string SslCiphers;
    bool SiteCheckQuery = true;
    int64_t SiteIpAddress = 0;
    std::vector<FastCgiInfo> SiteFastCgiList;
    std::vector<std::string> SiteHostRedirect;
    std::string SiteOwinMain;
    std::string SiteNoFileRouteTo;
    bool SiteKeepAlive = true;
    bool SiteUseGZipCompress = true;
    bool SiteUseHttps = false;
    std::vector<int32_t> BridgePort;
    // The account the site's application runs as ("user"); it may also
    // serve the application host's unix socket.
    std::string SiteUser;

    // ---- properties ----
    std::string SiteName() const;
    std::string SiteVirtualRoot() const;
    // Resolved once, at the end of the constructor.
    const std::string& SiteRootPath() const { return _siteRootPath; }
    bool NotRootPath() const { return Def_NoRoot; }
    int32_t SitePort() const { return Def_ServerPort; }
    std::vector<std::string> SiteHosts() const;
    std::optional<std::vector<std::string>> SiteIndexPages() const { return NoneWhenEmpty(Def_IndexPages); }
    std::optional<std::vector<std::string>> SiteRewriteList() const { return NoneWhenEmpty(Def_RewriteList); }
    std::optional<std::vector<std::string>> SiteDenyFromList() const { return NoneWhenEmpty(Def_DenyFromIp); }
    std::optional<std::vector<std::string>> SiteAspxFileExt() const { return NoneWhenEmpty(Def_SelfAspxExt); }
    std::optional<std::vector<std::string>> SiteReproxySets() const { return NoneWhenEmpty(Def_ProxyList); }
    std::vector<std::string> SiteAllowFromList() const;
    std::optional<std::vector<std::string>> SiteDenyDirs() const { return NoneWhenEmpty(Def_DenyDir); }
    const std::optional<std::vector<std::string>>& SiteProxyBind() const { return Def_ProxyBind; }
    std::optional<std::string> BridgeUnixPath() const;
    // The site's application requests go to its own QelAspd worker: it has
    // a root directory and no application host (ports or unix path).
    bool HasAspNetBridge() const { return !NotRootPath() && BridgePort.empty() && !BridgeUnixPath(); }

    // ---- parsing steps ----
    void ParseCfgKeyValue(std::string_view key, std::string_view value);
    void ParseSslBox(std::string_view value);
    void ParseRespHandlerAdd(std::string_view value);
    void ParseFastCgi(std::string_view value);
    void ParseDenyDirs(std::string_view value);
    static std::optional<std::vector<std::string>> ParseIndexPage(std::string_view value);
    static std::vector<std::string> ParseHosts(std::string_view value);

    // The normalised virtual root of a raw value: "/" when empty, '/' at
    // both ends.
    static std::string NormaliseVirtualRoot(std::string_view vRoot);

private:
    static std::optional<std::vector<std::string>> NoneWhenEmpty(const std::vector<std::string>& v)
    {
        if (v.empty())
            return std::nullopt;
        return v;
    }
    void ReadAppHostPort(AppHostPortTable& appHostPorts, bool takeEnvironment);
    void ParseAppHost(std::string_view value);
    void ParseAppPorts(std::string_view value);
    void ResolveSiteRootPath();

    std::string _siteRootPath;
    // "denydirs" values, resolved once the virtual root is final.
    std::vector<std::string> _pendingDenyDirs;
    bool _collectDenyDirs = false;
};

}  // namespace QelHttpd::Httpd
