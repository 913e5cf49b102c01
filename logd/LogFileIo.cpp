/*
 * Wraps the system calls the log writers build on, so that a log consists of whole lines even
 * after a failed write or a killed daemon. OpenForWrite makes a missing directory and tries again;
 * WriteAll goes on after short writes, and CutBack or CutToWholeLines removes what a broken write
 * left. The functions work on descriptors their callers own and keep no state, apart from one
 * process-wide count of logs that are dropping records.
 */
#include "logd/LogFileIo.h"

#include "common/Errno.h"
#include "common/Libc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace QelLogServer::LogFileIo {

namespace fs = std::filesystem;
using QelCommon::Libc;
using QelCommon::UniqueFd;

namespace {

// A bare "sys.log" gives ".", "/sys.log" gives "/" and "/var/log/sys.log" gives "/var/log".
std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

UniqueFd OpenOnce(const std::string& path, int flags)
{
    return UniqueFd(Libc::Open(path.c_str(), flags, kFileMode));
}

}  // namespace

bool EnsureDirectory(const std::string& directory)
{
    std::error_code ec;
    if (fs::is_directory(directory, ec))
        return true;
    // Made one level at a time so each new level gets the directory mode.
    fs::path partial;
    // An absolute path yields "/" as its first part, which already exists, and a trailing slash
    // yields an empty part, which is skipped.
    for (const auto& part : fs::path(directory)) {
        partial /= part;
        if (part.empty() || fs::is_directory(partial, ec))
            continue;
        // Another process may create the level between the check and this call, so EEXIST is no
        // failure; the last check decides whether a directory is really there.
        if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
            return false;
    }
    return fs::is_directory(directory, ec);
}

UniqueFd OpenForWrite(const std::string& path, int extraFlags)
{
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags;
    UniqueFd fd = OpenOnce(path, flags);
    // Only a missing directory is worth a second attempt; other errors, such as a symbolic link at
    // path, go back to the caller at once.
    if (!fd && Libc::LastErrno() == ENOENT && EnsureDirectory(DirectoryOf(path)))
        fd = OpenOnce(path, flags);
    return fd;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = Libc::Write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (Libc::LastErrno() == EINTR)
                continue;
            return false;
        }
        // Without this a write that takes nothing and reports no error would loop forever.
        if (n == 0) {
            Libc::SetLastErrno(ENOSPC);
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool CutBack(int fd, int64_t length)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < length)
        return false;
    return st.st_size == length || ::ftruncate(fd, length) == 0;
}

// For "ab\ncd" (5 bytes) the first read sees only "d". The next takes the 4 bytes before it, finds
// the line feed at index 2 and cuts the file to 0 + 2 + 1 = 3 bytes.
int64_t CutToWholeLines(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    // Read from the end a block at a time: a torn tail is shorter than one
    // record, so this usually reads one byte.
    char block[4096];
    int64_t end = st.st_size;
    std::size_t want = 1;
    while (end > 0) {
        want = static_cast<std::size_t>(std::min<int64_t>(end, static_cast<int64_t>(want)));
        const int64_t from = end - static_cast<int64_t>(want);
        if (Libc::PRead(fd, block, want, from) != static_cast<ssize_t>(want))
            return -1;
        for (std::size_t i = want; i-- > 0;) {
            if (block[i] != '\n')
                continue;
            const int64_t whole = from + static_cast<int64_t>(i) + 1;
            if (whole != st.st_size && ::ftruncate(fd, whole) != 0)
                return -1;
            return whole;
        }
        end = from;
        want = sizeof block;
    }
    // No line feed was found anywhere, so the whole content is one torn record.
    if (st.st_size > 0 && ::ftruncate(fd, 0) != 0)
        return -1;
    return 0;
}

// "a\nb\n" counts 2, and so does "a\nb", whose last record lacks its line feed.
uint64_t CountRecords(std::span<const uint8_t> bytes) noexcept
{
    if (bytes.empty())
        return 0;
    const auto lines = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), uint8_t{'\n'}));
    return lines + (bytes.back() == '\n' ? 0 : 1);
}

bool ReadAll(int fd, std::string& content)
{
    content.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    // The size is taken once: bytes appended during the read are left out, and the last resize
    // trims the string if the file shrank.
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = Libc::PRead(fd, content.data() + done, content.size() - done, static_cast<int64_t>(done));
        if (n < 0) {
            if (Libc::LastErrno() == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;  // the file got shorter meanwhile
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return true;
}

// Done as far as possible: a directory that cannot be opened or synced is not reported to the
// caller.
void SyncDirectoryOf(const std::string& path)
{
    UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.Get());
}

void ReportError(std::string_view what, std::string_view path, int error)
{
    const std::string errorText = QelCommon::ErrnoText(error);
    std::fprintf(stderr, "QelLogd: %.*s %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(path.size()), path.data(), errorText.c_str());
    std::fflush(stderr);
}

namespace {

std::atomic<int> g_logsDropping{0};

}  // namespace

void DropsBegan(std::string_view path)
{
    // fetch_add returns the count before the addition, so only the step from 0 to 1 prints; a
    // second log that begins dropping meanwhile stays silent.
    if (g_logsDropping.fetch_add(1) != 0)
        return;
    std::fprintf(stderr, "QelLogd: records are being dropped (first: %.*s); sys.log gets their counts once "
                 "the logs can be written again\n", static_cast<int>(path.size()), path.data());
    std::fflush(stderr);
}

// Must match one earlier DropsBegan. An extra call would take the count below zero, and a missing
// one would silence the next episode's message.
void DropsEnded() { g_logsDropping.fetch_sub(1); }

}  // namespace QelLogServer::LogFileIo
