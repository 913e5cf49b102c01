// The rule for a site's root value ("[virtual path][:| |\t]directory"),
// shared by the main server and the application worker, which reads its
// own site's root with it.
#pragma once

#include "common/ConfigDictionary.h"

#include <string>
#include <string_view>

namespace QelCommon::SiteConfig {

// False for an empty value. Otherwise vPath is the virtual path ('/' at
// both ends) and pDir the directory: relative ones are joined to root
// (the installation root when not given), made absolute and end in '/'; a
// directory "none" (any case) is returned as written. Throws
// std::out_of_range when the virtual path or directory is empty.
bool TryParseSiteRoot(std::string_view lineValue, std::string& vPath, std::string& pDir);
bool TryParseSiteRoot(std::string_view lineValue, std::string& vPath, std::string& pDir, const std::string& root);

// A directory named in a configuration file: a relative one is taken from
// root; the result is absolute, normalised and ends in '/'. Empty for an
// empty value.
std::string ResolveDirectory(std::string_view value, const std::string& root);
// A file named in a configuration file (a certificate, a key, a socket): a
// relative one is taken from root (the installation root when not given),
// not from the working directory. An absolute path, an abstract socket
// name ('@' first) and the empty text stay as written.
std::string ResolveFile(std::string_view value, const std::string& root);
std::string ResolveFile(std::string_view value);
// The site-configuration directory that "SiteConfigDir" of a parsed
// qel.conf names, resolved as above; empty when the key has no value.
std::string SiteConfigDir(const ConfigDictionary& mainConfig, const std::string& root);

}  // namespace QelCommon::SiteConfig
