/*
 * Turns a stat or fstat into a FileStat, for regular files only. Of and OfOpen make the call and
 * Regular judges it, so both report errors alike.
 */
#include "httpd/connection/FileStat.h"

#include <cerrno>
#include <sys/stat.h>

namespace QelHttpd {

namespace {

std::optional<FileStat> Regular(int rc, const struct stat& st, int* error)
{
    // errno is read first, before another call can change it. A regular file gives 0, which also
    // goes to error on success.
    const int why = rc != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (error)
        *error = why;
    if (why != 0)
        return std::nullopt;
    return FileStat{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_dev)};
}

}  // namespace

std::optional<FileStat> FileStat::Of(const std::string& path, int* error)
{
    // c_str() ends at an embedded NUL, so without this test another, shorter path would be looked
    // up.
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (error)
            *error = ENOENT;
        return std::nullopt;
    }
    struct stat st {};
    const int rc = ::stat(path.c_str(), &st);
    return Regular(rc, st, error);
}

std::optional<FileStat> FileStat::OfOpen(int fd, int* error)
{
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    return Regular(rc, st, error);
}

}  // namespace QelHttpd
