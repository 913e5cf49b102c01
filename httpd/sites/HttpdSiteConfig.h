// One site file parsed into the settings the site object, the router, the
// static-file server and the connectors read. Unknown keys and malformed
// values fall back to the defaults, each noted for the system log; a
// missing or unreadable file, a root value with an empty part, a
// "fastcgi" or "proxy" line that does not parse, and an HTTPS site with a
// certificate but no key (or the reverse) refuse the file (serving a site
// without its FastCGI or proxy rule would publish source code or the wrong
// content; one without its certificate, another site's certificate). So
// does a root folder that shows the installation's own folders (SiteRefused).
#pragma once

#include "common/ConfigDictionary.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {
class AppHostPortTable;
}

namespace QelHttpd::Httpd {

// A site that must not be loaded while the other sites load: its root
// folder is, holds or lies inside a folder no site may serve.
class SiteRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // Resolved once, at the end of the constructor: the root directory with
    // '/' at the end, or empty when the site has none (NotRootPath), also
    // when the named directory does not exist. Never the installation root
    // by default: that folder holds site files, logs and keys.
    const std::string& SiteRootPath() const { return _siteRootPath; }
    bool NotRootPath() const { return Def_NoRoot; }
    // The site should have a root folder but has none: no root line, or the
    // folder it names does not exist. Without an application host such a
    // site has no bridge: past its proxy rules it answers 404.
    bool RootMissing() const { return _rootMissing; }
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
    bool HasAspNetBridge() const { return !NotRootPath() && !RootMissing() && !HasAppHost(); }
    // The site relays to an application host: it has application-host
    // ports or its unix path, whatever its root.
    bool HasAppHost() const { return !BridgePort.empty() || BridgeUnixPath().has_value(); }
    // The full path of the site file.
    const std::string& FilePath() const { return _filePath; }

    // The system-log warnings of this reading (unknown keys, malformed
    // values, a missing root folder), each naming the file and line; the
    // server writes them when it loads the site.
    const std::vector<std::string>& LoadWarnings() const { return _warnings; }
    // The one of them that says the root folder cannot be stat'ed or
    // entered for want of permission; empty when none. Such a site looks
    // like one without files, so the server shows this on the console too.
    const std::string& RootRefusedWarning() const { return _rootRefusedWarning; }

    // Every key a site file may hold: the ones read here and the ones only
    // the application worker reads (they share the file). Lower case.
    static std::vector<std::string_view> KnownKeys();

    // ---- parsing steps ----
    // Throws std::runtime_error (naming the key and what is wrong) for a
    // "fastcgi" or "proxy" value that does not parse.
    void ParseCfgKeyValue(std::string_view key, std::string_view value);
    // What is wrong with the items (empty when nothing); names and values
    // are trimmed, relative files are taken from the installation root.
    std::string ParseSslBox(std::string_view value);
    // The item names an "ssl = {…}" list may hold. Lower case.
    static std::vector<std::string_view> SslItemNames();
    void ParseRespHandlerAdd(std::string_view value);
    // False when the value does not parse (nothing is added).
    bool ParseFastCgi(std::string_view value);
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
    // One key's handler: applies the value and says what is wrong with it
    // (empty when nothing); refuses marks the keys whose mistakes refuse the
    // file.
    struct KeyRule {
        std::vector<std::string_view> Names;
        std::string (*Apply)(HttpdSiteConfig& cfg, std::string_view value);
        bool Refuses = false;
    };
    static const std::vector<KeyRule>& KeyRules();
    static const KeyRule* FindRule(std::string_view lowerKey);

    void ReadAppHostPort(AppHostPortTable& appHostPorts, bool takeEnvironment);
    std::string ParseAppHost(std::string_view value);
    std::string ParseAppPorts(std::string_view value);
    void ResolveSiteRootPath();
    // Throws SiteRefused when the resolved root folder shows the
    // installation root, the site or log folder, or a key file's folder.
    void RefuseGuardedRoot(const std::string& fullRoot);
    // An HTTPS site with a certificate and no key, or the reverse, is
    // refused; any other site gets a warning.
    void CheckSslSettings();
    void Warn(std::string_view key, std::string_view what);
    std::string Where(std::string_view key) const;

    std::string _siteRootPath;
    bool _rootMissing = false;
    std::size_t _rootLine = 0;
    std::string _rootRefusedWarning;
    std::string _filePath;
    std::size_t _line = 0;
    std::vector<std::string> _warnings;
    // "denydirs" values, resolved once the virtual root is final.
    std::vector<std::string> _pendingDenyDirs;
    bool _collectDenyDirs = false;
};

}  // namespace QelHttpd::Httpd
