// The site-configuration directory listed before any site is loaded: the
// site names, each site's port and HTTPS flag, and the check that no port
// is used by an HTTP site and an HTTPS site at once.
#pragma once

#include "common/ConfigDictionary.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd::Httpd {

struct SitePortInfo {
    std::string SiteName;
    int Port = 80;
    bool UseHttps = false;
};

class SitesInfo {
public:
    // Throws "Error: Config file path is null!", "Error, Config file not
    // found! Path:<dir>", a reader or root-value error of a site file, or
    // the port clash message.
    explicit SitesInfo(std::string_view directory);

    const std::string& Directory() const { return _directory; }
    int SiteCount() const { return static_cast<int>(_sites.size()); }
    // None when the directory holds no site.
    std::optional<std::vector<std::string>> SiteNames() const;
    const std::vector<SitePortInfo>& Sites() const { return _sites; }

    // "port" of a site file: 80 when absent, unparsable or outside 1..65534.
    static int GetSitePort(const QelCommon::ConfigDictionary& kv);
    // Port and HTTPS flag of one site file, its root value checked as the
    // listing does. Throws for a file that cannot be read.
    static SitePortInfo ReadSitePortInfo(const std::string& siteFilePath);
    // A directory entry name that can be a site file.
    static bool IsSiteFileName(std::string_view name);
    // Throws "* <site>: Port number '<port>' has been used by HTTP[S]." when
    // another site in `others` (the site itself left out by name) has the
    // same port and the other HTTPS flag. Run on every load and reload.
    static void CheckPortClash(const SitePortInfo& site, const std::vector<SitePortInfo>& others);

private:
    std::string _directory;
    std::vector<SitePortInfo> _sites;
};

}  // namespace QelHttpd::Httpd
