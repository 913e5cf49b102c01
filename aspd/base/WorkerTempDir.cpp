/*
 * Builds, empties and removes a small directory tree by working down from open descriptors, so a
 * step acts on a name inside a directory already held open. Creation passes the two shared levels
 * through OpenOwnDirectory, which vets them; removal goes through RemoveAt and EmptyFd, which call
 * each other down the tree. PidName and PidOfName are the two directions of one naming rule, and
 * the stale sweep touches only names that rule accepts. No state is kept between calls, and an
 * entry already absent counts as removed.
 */
#include "aspd/base/WorkerTempDir.h"

#include "common/Libc.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QelAspd::WorkerTempDir {

namespace {

using QelCommon::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees are left for the next removal rather than risk the stack.
constexpr int kMaxDepth = 64;

bool RemoveAt(int dirFd, const char* name, int depth);

// The names in the directory fd, "." and ".." left out; none when it
// cannot be read.
std::optional<std::vector<std::string>> Names(int fd)
{
    // closedir closes the descriptor its stream was given, so the stream gets a duplicate and fd
    // stays open for the caller's removals.
    UniqueFd listing(::dup(fd));
    if (!listing)
        return std::nullopt;
    DIR* dir = ::fdopendir(listing.Get());
    if (!dir)
        return std::nullopt;
    listing.Release();
    // The names are collected before anything is deleted, so removals do not disturb a running
    // readdir.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool EmptyFd(int fd, int depth)
{
    const auto names = Names(fd);
    if (!names)
        return false;
    bool all = true;
    // RemoveAt stands first in the expression, so one failure does not keep the remaining names
    // from being tried.
    for (const std::string& name : *names)
        all = RemoveAt(fd, name.c_str(), depth) && all;
    return all;
}

// Tries a plain unlink first, which removes a symbolic link itself and not its target. Only a
// refusal that may mean a directory leads to opening the entry.
bool RemoveAt(int dirFd, const char* name, int depth)
{
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return true;
    // Linux reports EISDIR for a directory and POSIX allows EPERM. If EPERM came from something
    // else, O_DIRECTORY makes the openat below fail.
    if (errno != EISDIR && errno != EPERM)
        return false;
    // The first call has depth 0. A directory met at depth 64 is not entered, so its parents stay
    // non-empty and the result is false all the way up.
    if (depth >= kMaxDepth)
        return false;
    UniqueFd sub(::openat(dirFd, name, kDirFlags));
    if (!sub)
        return errno == ENOENT;
    // The result is not needed: removing the directory below fails if anything is left in it.
    EmptyFd(sub.Get(), depth + 1);
    sub.Reset();
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A directory of ours under parentFd, created (0711) when missing.
UniqueFd OpenOwnDirectory(int parentFd, const std::string& name, std::string& error)
{
    if (::mkdirat(parentFd, name.c_str(), 0711) == 0) {
        // Whatever the umask left: the site's user must pass through it.
        ::fchmodat(parentFd, name.c_str(), 0711, 0);
    } else if (errno != EEXIST) {
        error = "cannot create " + name + ": " + std::strerror(errno);
        return {};
    }
    UniqueFd fd(::openat(parentFd, name.c_str(), kDirFlags));
    if (!fd) {
        error = name + " is not a directory of its own (" + std::strerror(errno) + ")";
        return {};
    }
    struct stat st {};
    // The checks read the opened descriptor, not the name, so they hold for the very directory the
    // caller goes on to use. 022 is write permission for group and others: 0755 passes, 0775 is
    // refused.
    if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        error = name + " belongs to another user or others may write it";
        return {};
    }
    return fd;
}

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string Root()
{
    std::string base = QelCommon::Libc::GetEnv("TMPDIR").value_or("");
    if (base.empty() || base.front() != '/')
        base = "/tmp";
    return WithoutTrailingSlash(base) + "/qelaspd/";
}

std::string SiteId(std::string_view siteName)
{
    std::string id(siteName);
    std::replace(id.begin(), id.end(), ' ', '_');
    return id;
}

std::string PidName(int pid) { return std::string(1, 'w').append(std::to_string(pid)); }

std::optional<int> PidOfName(std::string_view name)
{
    // Eleven characters are the 'w' and the ten digits of the largest int. A leading zero is
    // refused, so w007 is no second name for w7.
    if (name.size() < 2 || name.size() > 11 || name.front() != 'w' || name[1] == '0')
        return std::nullopt;
    long pid = 0;
    for (const char c : name.substr(1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    // Ten digits can still exceed an int: w2147483647 is taken, w2147483648 is not.
    if (pid > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(pid);
}

std::string PathOf(const std::string& root, std::string_view siteName, int pid)
{
    return root + SiteId(siteName) + "/" + PidName(pid);
}

std::string Create(const std::string& root, std::string_view siteName, int pid, uid_t uid, gid_t gid,
                   std::string& error)
{
    const std::string rootPath = WithoutTrailingSlash(root);
    const std::size_t slash = rootPath.rfind('/');
    // "/tmp/qelaspd/" splits into the parent "/tmp" and the name "qelaspd"; "/" and a name without
    // a slash have no such split.
    if (slash == std::string::npos || slash + 1 >= rootPath.size()) {
        error = "bad temporary root " + root;
        return {};
    }
    // Opened without O_NOFOLLOW, so a temporary directory that is itself a link works; the levels
    // below it must not be links.
    UniqueFd parent(::open(slash == 0 ? "/" : rootPath.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        error = "cannot open the parent of " + root + ": " + std::strerror(errno);
        return {};
    }
    UniqueFd rootFd = OpenOwnDirectory(parent.Get(), rootPath.substr(slash + 1), error);
    if (!rootFd)
        return {};
    const std::string siteId = SiteId(siteName);
    UniqueFd siteFd = OpenOwnDirectory(rootFd.Get(), siteId, error);
    if (!siteFd)
        return {};
    const std::string name = PidName(pid);
    if (::mkdirat(siteFd.Get(), name.c_str(), 0700) != 0) {
        // A leftover is removed and made afresh, so owner and mode are the new ones and not those
        // of the former process.
        if (errno != EEXIST || !RemoveAt(siteFd.Get(), name.c_str(), 0) ||
            ::mkdirat(siteFd.Get(), name.c_str(), 0700) != 0) {
            error = "cannot create " + name + ": " + std::strerror(errno);
            return {};
        }
    }
    if ((uid != ::geteuid() || gid != ::getegid()) &&
        ::fchownat(siteFd.Get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot hand " + name + " to the site's user: " + std::strerror(errno);
        // The directory goes again rather than stay with the wrong owner; the error text is built
        // first because the removal may change errno.
        RemoveAt(siteFd.Get(), name.c_str(), 0);
        return {};
    }
    return rootPath + "/" + siteId + "/" + name;
}

bool Empty(const std::string& dir)
{
    UniqueFd fd(::open(WithoutTrailingSlash(dir).c_str(), kDirFlags));
    return fd && EmptyFd(fd.Get(), 0);
}

bool Remove(const std::string& root, std::string_view siteName, int pid)
{
    UniqueFd rootFd(::open(WithoutTrailingSlash(root).c_str(), kDirFlags));
    // Without a root there is no worker directory either, so absence is success; the same holds
    // for the site level.
    if (!rootFd)
        return errno == ENOENT;
    UniqueFd siteFd(::openat(rootFd.Get(), SiteId(siteName).c_str(), kDirFlags));
    if (!siteFd)
        return errno == ENOENT;
    return RemoveAt(siteFd.Get(), PidName(pid).c_str(), 0);
}

int RemoveStale(const std::string& root, std::string_view siteName, bool (*running)(int pid))
{
    UniqueFd rootFd(::open(WithoutTrailingSlash(root).c_str(), kDirFlags));
    if (!rootFd)
        return 0;
    UniqueFd siteFd(::openat(rootFd.Get(), SiteId(siteName).c_str(), kDirFlags));
    if (!siteFd)
        return 0;
    const auto names = Names(siteFd.Get());
    if (!names)
        return 0;
    int removed = 0;
    for (const std::string& name : *names) {
        const auto pid = PidOfName(name);
        // running is asked only about names that give a pid; other entries are left alone.
        if (pid && !running(*pid) && RemoveAt(siteFd.Get(), name.c_str(), 0))
            ++removed;
    }
    return removed;
}

void RemoveSiteIfEmpty(const std::string& root, std::string_view siteName)
{
    const std::string rootPath = WithoutTrailingSlash(root);
    UniqueFd rootFd(::open(rootPath.c_str(), kDirFlags));
    if (!rootFd)
        return;
    // rmdir refuses a directory that is not empty; that is the check.
    ::unlinkat(rootFd.Get(), SiteId(siteName).c_str(), AT_REMOVEDIR);
    // Neither removal's result is used: a site directory that stays also keeps the root from being
    // removed.
    rootFd.Reset();
    ::rmdir(rootPath.c_str());
}

bool RemoveTree(const std::string& path)
{
    const std::string clean = WithoutTrailingSlash(path);
    const std::size_t slash = clean.rfind('/');
    // "/a/b/" becomes the name "b" in "/a"; a path without a slash, and "/" itself, are refused.
    if (slash == std::string::npos || slash + 1 >= clean.size())
        return false;
    const std::string name = clean.substr(slash + 1);
    if (name == "." || name == "..")
        return false;
    UniqueFd parent(::open(slash == 0 ? "/" : clean.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return errno == ENOENT;
    return RemoveAt(parent.Get(), name.c_str(), 0);
}

}  // namespace QelAspd::WorkerTempDir
