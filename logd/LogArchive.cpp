#include "logd/LogArchive.h"

#include "common/Libc.h"
#include "logd/LogFileIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool WriteTemporary(const std::string& tmp, std::span<const uint8_t> bytes)
{
    // A leftover of an earlier run is removed (a link as a link).
    ::unlink(tmp.c_str());
    UniqueFd fd = LogFileIo::OpenForWrite(tmp, O_EXCL);
    if (!fd) {
        LogFileIo::ReportError("cannot create archive", tmp, Libc::LastErrno());
        return false;
    }
    if (!LogFileIo::WriteAll(fd.Get(), bytes)) {
        LogFileIo::ReportError("cannot write archive", tmp, Libc::LastErrno());
        return false;
    }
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

std::string TemporaryName(std::string_view logPath)
{
    const auto slash = logPath.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string tmp(logPath.substr(0, nameStart));
    tmp += '.';
    tmp += logPath.substr(nameStart);
    tmp += ".archive.tmp";
    return tmp;
}

std::optional<std::string> Write(const std::string& logPath, std::span<const uint8_t> gzipBytes,
                                 const std::tm& localTime)
{
    const std::string tmp = TemporaryName(logPath);
    if (!WriteTemporary(tmp, gzipBytes)) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    for (int counter = 0; counter < kMaxCounter; ++counter) {
        std::string name = ArchiveName(logPath, localTime, counter);
        const int err = RenameNoReplace(tmp, name);
        if (err == 0) {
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
