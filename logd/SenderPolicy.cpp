/*
 * Keeps the set of accepted user ids, which starts with root and the process's own ids and grows
 * with the user each site file names. Ids are only added, so a user stays accepted until the
 * daemon ends.
 */
#include "logd/SenderPolicy.h"

#include "common/ConfigHandler.h"

#include <cstdio>
#include <exception>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace QelLogServer {

using QelCommon::ConfigHandler;

SenderPolicy::SenderPolicy()
{
    _uids.insert(0);
    _uids.insert(::getuid());
    _uids.insert(::geteuid());
}

bool SenderPolicy::AllowUser(const std::string& userName)
{
    if (userName.empty())
        return false;
    ::passwd entry{};
    ::passwd* found = nullptr;
    // Holds the strings entry points to; only the uid is kept. An entry too large for it makes the
    // lookup fail, which counts as no such user.
    std::vector<char> scratch(16384);
    if (::getpwnam_r(userName.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found)
        return false;
    _uids.insert(found->pw_uid);
    return true;
}

void SenderPolicy::AllowSiteUser(const std::string& siteFilePath)
{
    try {
        // The same lookup the application worker makes before it switches.
        const auto kv = ConfigHandler::ParseConfig(siteFilePath);
        AllowUser(ConfigHandler::ParseConfig(kv, {"User", "AspNet.User"}));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QelLogd: cannot read site file %s: %s\n", siteFilePath.c_str(), e.what());
        std::fflush(stderr);
    }
}

}  // namespace QelLogServer
