/*
 * Reads the port and scheme of each site file in a folder and refuses a set in which one port is
 * wanted for both HTTP and HTTPS. The constructor lists the files first, then reads them one by
 * one and checks each against those already accepted. A file that cannot be opened is skipped, but
 * a port clash ends the construction with an exception.
 */
#include "httpd/sites/SitesInfo.h"

#include "common/ConfigHandler.h"
#include "common/SiteConfig.h"
#include "httpd/base/HttpdText.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace QelHttpd::Httpd {

using namespace HttpdText;
namespace fs = std::filesystem;

SitesInfo::SitesInfo(std::string_view directory)
{
    if (Trim(directory).empty())
        throw std::invalid_argument("Error: Config file path is null!");
    _directory = FullPath(directory);
    // With an error code a failing file system call returns false here rather than throwing, so
    // the caller gets the message below.
    std::error_code ec;
    if (!fs::is_directory(_directory, ec))
        throw std::runtime_error("Error, Config file not found! Path:" + _directory);

    std::vector<std::string> names;
    for (fs::directory_iterator it(_directory, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate code, so that one entry whose type cannot be read is skipped without ending
        // the loop through ec.
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc))
            continue;
        std::string name = it->path().filename().string();
        if (IsSiteFileName(name))
            names.push_back(std::move(name));
    }

    for (const std::string& name : names) {
        SitePortInfo info;
        try {
            info = ReadSitePortInfo((fs::path(_directory) / name).string());
        } catch (const std::system_error&) {
            continue;  // cannot be opened: no site
        }
        info.SiteName = name;
        // Checked before it is added, so every pair of sites is compared once. It stands outside
        // the try block, so a clash reaches the caller.
        CheckPortClash(info, _sites);
        _sites.push_back(std::move(info));
    }
}

std::optional<std::vector<std::string>> SitesInfo::SiteNames() const
{
    // An empty folder yields nullopt, not an empty list.
    if (_sites.empty())
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& s : _sites)
        names.push_back(s.SiteName);
    return names;
}

int SitesInfo::GetSitePort(const QelCommon::ConfigDictionary& kv)
{
    const std::string v = QelCommon::ConfigHandler::ParseConfig(kv, "port");
    if (v.empty())
        return 80;
    const auto p = TryParseInt32(v);
    // Text that is no number, or lies outside 1 to 65534, falls back to 80 without an error: "0"
    // and "65535" both give 80.
    return (!p || *p < 1 || *p > 65534) ? 80 : *p;
}

SitePortInfo SitesInfo::ReadSitePortInfo(const std::string& siteFilePath)
{
    std::error_code ec;
    // Thrown as a system_error because that is the type the constructor takes as a reason to skip
    // the file.
    if (!fs::is_regular_file(siteFilePath, ec))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), siteFilePath);
    const auto kv = QelCommon::ConfigHandler::ParseConfig(std::string_view(siteFilePath));
    SitePortInfo info;
    info.SiteName = fs::path(siteFilePath).filename().string();
    info.Port = GetSitePort(kv);
    const std::string https = ToLower(QelCommon::ConfigHandler::ParseConfig(kv, "usehttps"));
    // Anything but these three words, a missing key included, means plain HTTP.
    info.UseHttps = https == "yes" || https == "true" || https == "on";
    std::string root = QelCommon::ConfigHandler::ParseConfig(kv, {"root", "rootpath"});
    if (root.empty())
        root = "/:/var/www/default/";
    if (ToLower(root) != "none") {
        std::string vPath, pDir;
        QelCommon::SiteConfig::TryParseSiteRoot(root, vPath, pDir);
    }
    return info;
}

bool SitesInfo::IsSiteFileName(std::string_view name)
{
    // Leaves out hidden files and names that begin or end with '~', as editors' backup copies do.
    return !name.empty() && name.front() != '~' && name.front() != '.' && name.back() != '~';
}

void SitesInfo::CheckPortClash(const SitePortInfo& site, const std::vector<SitePortInfo>& others)
{
    for (const auto& other : others) {
        // Sites may share a port as long as they agree on the scheme. A site with the same name is
        // passed over, so the list may already contain the site being checked.
        if (other.SiteName == site.SiteName || other.Port != site.Port || other.UseHttps == site.UseHttps)
            continue;
        // The message names the scheme of the other site: an HTTPS site on a port held by an HTTP
        // one reads "has been used by HTTP".
        throw std::runtime_error("* " + site.SiteName + ": Port number '" + std::to_string(site.Port) +
                                 "' has been used by " + (site.UseHttps ? "HTTP" : "HTTPS") + ".");
    }
}

}  // namespace QelHttpd::Httpd
