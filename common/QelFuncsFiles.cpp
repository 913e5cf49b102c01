// Files, memory and descriptor limits.
#include "common/Errno.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/TextFile.h"

#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace QelCommon::QelFuncs {

namespace fs = std::filesystem;

// Copies the extension, so the result stays valid after the path is gone, unlike the view from
// FileExtView.
std::string GetFileExt(std::string_view path) { return std::string(FileExtView(path)); }

// The text after the last dot of the last path part, without the dot: "a.tar.gz" gives "gz" and
// ".profile" gives "profile". The view points into the caller's path and must not outlive it.
std::string_view FileExtView(std::string_view path)
{
    if (path.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
        return {};
    // A backslash separates directories as a slash does.
    if (path.back() == '/' || path.back() == '\\')
        return {};
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    // A dot before the last separator belongs to a directory: in "/etc/conf.d/hosts" the dot is at
    // 9 and the slash at 11, so there is no extension.
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos && dot < slash)
        return {};
    return path.substr(dot + 1);
}

// True only for a regular file; links are followed. The time is in whole seconds since the epoch,
// and both outputs are 0 when the answer is false.
bool GetFileInfo(const std::string& fName, long& lastEditTimeUtc, long& fileSize)
{
    lastEditTimeUtc = 0;
    fileSize = 0;
    struct stat st {};
    if (fName.empty() || ::stat(fName.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    lastEditTimeUtc = static_cast<long>(st.st_mtim.tv_sec);
    fileSize = static_cast<long>(st.st_size);
    return true;
}

int Open(const std::string& pathname, int flags) { return Libc::Open(pathname.c_str(), flags); }

int Open(const std::string& pathname, int flags, int mode) { return Libc::Open(pathname.c_str(), flags, mode); }

// The caller owns the returned descriptor, which is always above 0, and must close it.
int OpenFileRead(const std::string& filename)
{
    if (filename.empty())
        throw std::runtime_error("Can't Open File, FileName is NULL.");
    int fd = Libc::Open(filename.c_str(), O_RDONLY);
    if (fd <= 0) {
        // Taken before the close below, which could overwrite errno.
        int err = Libc::LastErrno();
        if (fd == 0)
            Libc::Close(fd);
        throw std::runtime_error("Can't Open File:" + filename + ", ErrNo:" + ErrnoText(err));
    }
    return fd;
}

// Removes the content but keeps the directory itself. A missing path or a non-directory is
// ignored, while a failed listing or removal throws and can leave the directory partly emptied.
void EmptyDirectory(const std::string& dirPath)
{
    std::error_code ec;
    if (dirPath.empty() || !fs::is_directory(dirPath, ec))
        return;
    // Entries are gathered first so that nothing is deleted while the iterator is still walking
    // the directory.
    std::vector<fs::path> files, dirs;
    for (const auto& entry : fs::directory_iterator(dirPath)) {
        // A link to a directory is removed as a link: what it points at is
        // not this directory's content.
        if (entry.symlink_status().type() == fs::file_type::directory)
            dirs.push_back(entry.path());
        else
            files.push_back(entry.path());
    }
    for (const auto& f : files)
        fs::remove(f);
    for (const auto& d : dirs)
        fs::remove_all(d);
}

// Total memory in bytes: "MemTotal:  16384 kB" is cut to "16384" and returns 16777216.
long SystemMemorySize()
{
    for (const std::string& line : TextFile::SplitLines(TextFile::ReadAllBytes("/proc/meminfo"))) {
        if (line.size() < 9)
            continue;
        std::string key = line.substr(0, 9);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (key != "memtotal:")
            continue;
        std::string_view value(line);
        value.remove_prefix(9);
        size_t b = value.find_first_not_of(" \t");
        // Also skips the unit at the end, so e lands on the last digit.
        size_t e = value.find_last_not_of(" \tkKbB");
        if (b == std::string_view::npos || e == std::string_view::npos || e < b)
            throw std::runtime_error("The total memory size in /proc/meminfo is empty.");
        value = value.substr(b, e - b + 1);
        long kb = 0;
        auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), kb);
        // Checking p refuses text that is only partly a number, such as "12x4".
        if (err != std::errc() || p != value.data() + value.size())
            throw std::runtime_error("The total memory size in /proc/meminfo is not a number.");
        return kb * 1024;
    }
    throw std::runtime_error("The total memory size in /proc/meminfo is empty.");
}

long ScOpenMAX() noexcept
{
    long n = Libc::SysConf(static_cast<SysconfName>(Libc::ScOpenMax()));
    // The floor also covers the -1 that sysconf gives for an error or for no fixed limit.
    return n < 1024 ? 1024 : n;
}

// Sets the soft and hard limits alike; an unprivileged process can't raise a hard limit again once
// it is lowered.
void SetOpenFileMax(long max) noexcept
{
    Libc::RLimit limit{static_cast<std::size_t>(max), static_cast<std::size_t>(max)};
    Libc::SetRLimit(Libc::RlimitNoFile(), limit);
}

}  // namespace QelCommon::QelFuncs
