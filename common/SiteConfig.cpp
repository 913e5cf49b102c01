/*
 * Splits a site's root value into a virtual path and a directory, and turns configured names into
 * absolute paths. The overloads without a root fetch the installation root, or use an empty string
 * when there is none, and pass it on. The path work is on text alone: nothing here checks that a
 * directory or file exists.
 */
#include "common/SiteConfig.h"

#include "common/ConfigHandler.h"
#include "common/QelFuncs.h"

#include <filesystem>
#include <stdexcept>

namespace QelCommon::SiteConfig {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimIf(std::string_view s, bool (*pred)(char))
{
    while (!s.empty() && pred(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && pred(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool TryParseSiteRoot(std::string_view lineValue, std::string& vPath, std::string& pDir)
{
    return TryParseSiteRoot(lineValue, vPath, pDir, QelFuncs::GetQelRootPath().value_or(std::string()));
}

bool TryParseSiteRoot(std::string_view lineValue, std::string& vPath, std::string& pDir, const std::string& root)
{
    std::string_view v = TrimIf(lineValue, IsSpace);
    v = TrimIf(v, [](char c) { return c == '"' || c == '\''; });
    if (v.empty())
        return false;

    // The first ':' wins over a blank, and a blank over a tab, so after a colon the directory may
    // hold spaces: "/app:/srv/my site" gives "/app/" and "/srv/my site/".
    std::size_t sep = v.find(':');
    if (sep == std::string_view::npos)
        sep = v.find(' ');
    if (sep == std::string_view::npos)
        sep = v.find('\t');
    // Without a separator the value is the directory alone, served at '/': "www" under root
    // "/opt/q" gives "/opt/q/www/".
    if (sep == std::string_view::npos || sep == 0 || sep == v.size() - 1) {
        pDir = ResolveDirectory(TrimIf(v, IsSpace), root);
        vPath.assign(1, '/');
        return true;
    }

    auto blankOrTab = [](char c) { return c == ' ' || c == '\t'; };
    const std::string_view virt = TrimIf(v.substr(0, sep), blankOrTab);
    const std::string_view dir = TrimIf(v.substr(sep + 1), blankOrTab);
    // Both outputs are still untouched when this throws.
    if (virt.empty() || dir.empty())
        throw std::out_of_range("Site root value has an empty part");
    vPath.assign(virt);
    // "app" becomes "/app/", while "/" stays as it is, since its one character serves as both
    // ends.
    if (vPath.front() != '/')
        vPath.insert(vPath.begin(), '/');
    if (vPath.back() != '/')
        vPath += '/';
    // Setting bit 0x20 lowers an ASCII letter. The test must come before ResolveDirectory, which
    // would turn the word into a path under root.
    if (dir.size() == 4 && (dir[0] | 0x20) == 'n' && (dir[1] | 0x20) == 'o' && (dir[2] | 0x20) == 'n' &&
        (dir[3] | 0x20) == 'e') {
        pDir.assign(dir);
        return true;
    }
    pDir = ResolveDirectory(dir, root);
    return true;
}

std::string ResolveDirectory(std::string_view value, const std::string& root)
{
    namespace fs = std::filesystem;
    if (value.empty())
        return {};
    fs::path joined(value);
    if (!joined.is_absolute())
        joined = fs::path(root) / joined;
    // Normalising does not follow symbolic links: "../www" under "/opt/q" becomes "/opt/www/".
    // With a relative or empty root, absolute falls back on the working directory.
    std::string full = fs::absolute(joined).lexically_normal().string();
    if (full.empty() || full.back() != '/')
        full.push_back('/');
    return full;
}

std::string ResolveFile(std::string_view value, const std::string& root)
{
    namespace fs = std::filesystem;
    if (value.empty() || value.front() == '/' || value.front() == '@')
        return std::string(value);
    return (fs::absolute(fs::path(root) / fs::path(value))).lexically_normal().string();
}

std::string ResolveFile(std::string_view value)
{
    return ResolveFile(value, QelFuncs::GetQelRootPath().value_or(std::string()));
}

std::string SiteConfigDir(const ConfigDictionary& mainConfig, const std::string& root)
{
    return ResolveDirectory(ConfigHandler::ParseConfig(mainConfig, "SiteConfigDir"), root);
}

}  // namespace QelCommon::SiteConfig
