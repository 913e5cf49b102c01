// Who may write to the log daemon. Its abstract socket has no file
// permissions, so every datagram's sender credentials are checked: the
// daemon's own user, root, and the users the sites' application workers
// switch to (a site file's "User" or "AspNet.User") are accepted.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>

namespace QelLogServer {

class SenderPolicy {
public:
    // The daemon's own real and effective users and root.
    SenderPolicy();

    void AllowUid(uid_t uid) { _uids.insert(uid); }
    // Adds the user of that name; false when there is no such user.
    bool AllowUser(const std::string& userName);
    // Adds the user named by the site file at path, if it names one. A file
    // that cannot be read adds nothing (reported on standard error).
    void AllowSiteUser(const std::string& siteFilePath);

    bool Allows(uid_t uid) const { return _uids.count(uid) != 0; }

private:
    std::set<uid_t> _uids;
};

}  // namespace QelLogServer
