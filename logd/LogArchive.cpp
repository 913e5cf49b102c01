/*
 * Moves a log through its names during rotation: from its own name to a hidden set-aside name, and
 * then, as a gzip copy, from a hidden temporary file to the archive name. Both renames refuse to
 * replace an existing file and try the next number instead. The archive name appears only after
 * the content is complete and synced, so a reader never finds a partial archive under it.
 * SetAsideFiles finds the set-aside files again by the same naming scheme.
 */
#include "logd/LogArchive.h"

#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "logd/LogFileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace QelLogServer::LogArchive {

using QelCommon::Libc;
using QelCommon::UniqueFd;

namespace {

// More archives than this within one hour means something else is wrong.
constexpr int kMaxCounter = 1000;

// Renames without replacing; falls back to a checked rename on file
// systems that do not know RENAME_NOREPLACE.
int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two errors lead to the fallback. Any other, EEXIST among them, goes back to the
    // caller, who takes EEXIST as a cue to try the next name.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Shared by SetAsideName and SetAsideFiles: if the two differed, leftovers would not be found
// again.
constexpr std::string_view kSetAsideInfix = ".rotated.";

// "<dir>/.<name><suffix>": a name no site has, since none starts with '.'.
std::string HiddenName(std::string_view logPath, std::string_view suffix)
{
    // "/logs/a.com" with ".archive.tmp" becomes "/logs/.a.com.archive.tmp". Staying in the log's
    // directory keeps the later rename within one file system.
    const auto slash = logPath.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string hidden(logPath.substr(0, nameStart));
    hidden += '.';
    hidden += logPath.substr(nameStart);
    hidden += suffix;
    return hidden;
}

bool WriteTemporary(const std::string& tmp, int content)
{
    // A leftover of an earlier run is removed (a link as a link).
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if something has taken the name since the unlink.
    UniqueFd fd = LogFileIo::OpenForWrite(tmp, O_EXCL);
    if (!fd) {
        LogFileIo::ReportError("cannot create archive", tmp, Libc::LastErrno());
        return false;
    }
    if (!QelCommon::QelFuncs::GZipCompressFile(content, fd.Get())) {
        LogFileIo::ReportError("cannot write archive", tmp, Libc::LastErrno());
        return false;
    }
    // The data must reach the disk before the file gets its final name. Closing through Release
    // makes a close error visible and keeps UniqueFd from closing the descriptor again.
    if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
        LogFileIo::ReportError("cannot sync archive", tmp, errno);
        return false;
    }
    return true;
}

}  // namespace

std::string ArchiveName(std::string_view logPath, const std::tm& localTime, int counter)
{
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0: year 125, month 2, day 7, hour 9 gives
    // "250307-09", and counter 2 then adds ".2" before ".gz".
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d-%02d", localTime.tm_year % 100, localTime.tm_mon + 1,
                  localTime.tm_mday, localTime.tm_hour);
    std::string name(logPath);
    name += '.';
    name += stamp;
    if (counter > 0) {
        name += '.';
        name += std::to_string(counter);
    }
    name += ".gz";
    return name;
}

std::string TemporaryName(std::string_view logPath) { return HiddenName(logPath, ".archive.tmp"); }

std::string SetAsideName(std::string_view logPath, int n)
{
    return HiddenName(logPath, std::string(kSetAsideInfix) + std::to_string(n));
}

std::optional<std::string> SetAside(const std::string& logPath)
{
    for (int n = 1; n <= kMaxCounter; ++n) {
        std::string name = SetAsideName(logPath, n);
        const int err = RenameNoReplace(logPath, name);
        if (err == 0)
            return name;
        // Only a taken name is worth another try; any other error would meet the next number too,
        // so it is stored for the caller at once.
        if (err != EEXIST) {
            Libc::SetLastErrno(err);
            return std::nullopt;
        }
    }
    Libc::SetLastErrno(EEXIST);
    return std::nullopt;
}

std::vector<std::string> SetAsideFiles(const std::string& logPath)
{
    const std::string prefix = HiddenName(logPath, kSetAsideInfix);
    const auto slash = prefix.rfind('/');
    // The slash is kept, so a log directly under "/" still yields a valid directory.
    const std::string directory = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(namePrefix) || !entry.is_regular_file(ec))
            continue;
        const std::string_view number = std::string_view(name).substr(namePrefix.size());
        // At most nine digits fit a 32-bit long, so stol below cannot overflow.
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        found.emplace_back(std::stol(std::string(number)), entry.path().string());
    }
    // Sorted by number, not by text, which would put 10 before 9.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [n, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

std::optional<std::string> Write(const std::string& logPath, int content, const std::tm& localTime)
{
    const std::string tmp = TemporaryName(logPath);
    if (!WriteTemporary(tmp, content)) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    for (int counter = 0; counter < kMaxCounter; ++counter) {
        std::string name = ArchiveName(logPath, localTime, counter);
        // Counter 0 tries the plain name, so a second rotation within the same hour gets ".1".
        const int err = RenameNoReplace(tmp, name);
        if (err == 0) {
            // The rename itself lasts through a crash only once the directory is synced; the
            // caller deletes the set-aside log on the strength of this.
            LogFileIo::SyncDirectoryOf(name);
            return name;
        }
        if (err != EEXIST) {
            LogFileIo::ReportError("cannot name archive", name, err);
            ::unlink(tmp.c_str());
            return std::nullopt;
        }
    }
    LogFileIo::ReportError("no free archive name for", logPath, EEXIST);
    ::unlink(tmp.c_str());
    return std::nullopt;
}

}  // namespace QelLogServer::LogArchive
