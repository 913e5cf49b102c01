// The rule for a site's root value ("[virtual path][:| |\t]directory"),
// shared by the main server and the application worker, which reads its
// own site's root with it.
#pragma once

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

}  // namespace QelCommon::SiteConfig
