// The temporary directories of a site's workers:
//   <root>/<site id>/w<pid>
// The root ("qelaspd" in $TMPDIR, else in /tmp) and the site directory
// belong to the user the manager runs as and only it may write them; the
// worker creates its own directory before it gives up its privileges,
// hands it to the site's user, and empties it when it exits; the manager
// removes it when it reaps the worker. Every walk goes through openat and
// unlinkat and never follows a symbolic link, so what a site user puts in
// its directory cannot turn a removal elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace QelAspd::WorkerTempDir {

// The root, ending with '/'.
std::string Root();
// The site name with every space replaced by '_'.
std::string SiteId(std::string_view siteName);
// The directory name of one worker: "w" + pid.
std::string PidName(int pid);
// The pid a worker directory's name gives; none for any other name.
std::optional<int> PidOfName(std::string_view name);
std::string PathOf(const std::string& root, std::string_view siteName, int pid);

// Creates the directory of pid (emptied when a former process of that pid
// left one) with mode 0700, owned by uid:gid. The root and the site
// directory are created when missing (mode 0711) and refused when they are
// links, not directories, not owned by this user or writable by others.
// The path, or empty with the reason in error.
std::string Create(const std::string& root, std::string_view siteName, int pid, uid_t uid, gid_t gid,
                   std::string& error);
// Removes everything inside dir (not dir itself); true when it is empty.
bool Empty(const std::string& dir);
// Removes the directory of pid with everything in it; true when it is gone.
bool Remove(const std::string& root, std::string_view siteName, int pid);
// Removes every worker directory of the site ("w" + pid) whose pid
// running(pid) says no longer runs, never following a link; the number
// removed. Those of running pids (a replaced worker's drain among them)
// stay.
int RemoveStale(const std::string& root, std::string_view siteName, bool (*running)(int pid));
// Removes the site's directory and then the root when they are empty
// (other sites' managers may still use the root).
void RemoveSiteIfEmpty(const std::string& root, std::string_view siteName);
// Removes path (a directory with everything in it, or whatever else is
// there) without following a link at or below it; true when it is gone.
bool RemoveTree(const std::string& path);

}  // namespace QelAspd::WorkerTempDir
