#include "logd/SysLogWriter.h"

#include "common/Libc.h"
#include "logd/LogFileIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QelLogServer {

using QelCommon::Libc;

namespace {

bool IsBlank(std::string_view s)
{
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

SysLogWriter::SysLogWriter(std::string logFilePathAndName, LogClock clock)
    : LogFilePathAndName(std::move(logFilePathAndName)), _clock(std::move(clock))
{
}

void SysLogWriter::Write(std::string_view strLog) const { Write(LogFilePathAndName, strLog, _clock); }

std::string SysLogWriter::FormatLine(const std::tm& t, std::string_view text)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d: ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::string line(stamp);
    line += text;
    // Most senders pass a bare sentence: without a break of its own, entries
    // would run together into one unreadable line.
    if (line.back() != '\n')
        line += '\n';
    return line;
}

void SysLogWriter::Write(const std::string& theLogFilePathAndName, std::string_view strLog, const LogClock& clock)
{
    if (IsBlank(theLogFilePathAndName) || IsBlank(strLog))
        return;
    const std::string line = FormatLine(LocalTime(clock.wallSeconds()), strLog);

    QelCommon::UniqueFd fd = LogFileIo::OpenForWrite(theLogFilePathAndName, O_APPEND);
    if (!fd) {
        LogFileIo::ReportError("cannot open", theLogFilePathAndName, Libc::LastErrno());
        return;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && st.st_size >= kRestartAt && ::ftruncate(fd.Get(), 0) != 0) {
        LogFileIo::ReportError("cannot restart", theLogFilePathAndName, errno);
        return;
    }
    if (!LogFileIo::WriteAll(fd.Get(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())))
        LogFileIo::ReportError("cannot write", theLogFilePathAndName, Libc::LastErrno());
}

}  // namespace QelLogServer
