/*
 * Appends time-stamped single lines to the system log. FormatLine builds a line, and both Write
 * methods and WriteReport hand it to Append, which opens the file, empties it when it is too long,
 * writes, and cuts a partial write off again. The member Write counts the lines it lost under
 * _lock; WriteReport takes the same lock but leaves that count alone, and the static Write uses
 * neither.
 */
#include "logd/SysLogWriter.h"

#include "common/Libc.h"
#include "logd/FileBudget.h"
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

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

SysLogWriter::SysLogWriter(std::string logFilePathAndName, LogClock clock)
    : LogFilePathAndName(std::move(logFilePathAndName)), _clock(std::move(clock))
{
}

void SysLogWriter::SetFileBudget(FileBudget* files)
{
    std::lock_guard lock(_lock);
    _files = files;
}

void SysLogWriter::Write(std::string_view strLog)
{
    if (IsBlank(LogFilePathAndName) || IsBlank(strLog))
        return;
    const std::tm now = LocalTime(_clock.wallSeconds());
    std::lock_guard lock(_lock);
    std::string lines;
    // The count and the new line go out in one Append: if it fails, the count stays and grows by
    // one for the new line. After two lost lines, a third call that works reports 2 and then
    // writes its own text.
    if (_dropped > 0)
        lines = FormatLine(now, "QelLogd: dropped " + std::to_string(_dropped) +
                                    " system-log lines: sys.log could not be written");
    lines += FormatLine(now, strLog);
    // The console hears of the first failure of a run, not of every line.
    if (Append(LogFilePathAndName, lines, _files, _dropped == 0)) {
        if (_dropped > 0)
            LogFileIo::DropsEnded();
        _dropped = 0;
        return;
    }
    if (_dropped++ == 0)
        LogFileIo::DropsBegan(LogFilePathAndName);
}

bool SysLogWriter::WriteReport(std::string_view text)
{
    if (IsBlank(LogFilePathAndName) || IsBlank(text))
        return false;
    const std::tm now = LocalTime(_clock.wallSeconds());
    std::lock_guard lock(_lock);
    // No files are closed to make room here: a site writer reports while
    // it holds its own lock, which the budget would try to take.
    return Append(LogFilePathAndName, FormatLine(now, text), nullptr, false);
}

uint64_t SysLogWriter::Dropped() const
{
    std::lock_guard lock(_lock);
    return _dropped;
}

std::string SysLogWriter::FormatLine(const std::tm& t, std::string_view text)
{
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d: ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    while (!text.empty() && IsLineBreak(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsLineBreak(text.back()))
        text.remove_suffix(1);
    std::string line(stamp);
    line.reserve(line.size() + text.size() + 1);
    // Inside the text, "a\r\nb" becomes "a | b", while "a\n\nb" holds two breaks and becomes "a |
    // | b".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!IsLineBreak(text[i])) {
            line += text[i];
            continue;
        }
        // CR LF is one break.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        line += kLineBreak;
    }
    line += '\n';
    return line;
}

bool SysLogWriter::Write(const std::string& theLogFilePathAndName, std::string_view strLog, const LogClock& clock)
{
    // Nothing to write counts as success here, unlike in WriteReport, where false makes the caller
    // keep its count.
    if (IsBlank(theLogFilePathAndName) || IsBlank(strLog))
        return true;
    return Append(theLogFilePathAndName, FormatLine(LocalTime(clock.wallSeconds()), strLog), nullptr, true);
}

bool SysLogWriter::Append(const std::string& path, std::string_view lines, FileBudget* files, bool reportErrors)
{
    const auto report = [&](const char* what, int error) {
        if (reportErrors)
            LogFileIo::ReportError(what, path, error);
    };
    QelCommon::UniqueFd fd = LogFileIo::OpenForWrite(path, O_APPEND);
    if (!fd && files && files->ShedIfShort(nullptr, Libc::LastErrno()))
        fd = LogFileIo::OpenForWrite(path, O_APPEND);
    if (!fd) {
        report("cannot open", Libc::LastErrno());
        return false;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        report("cannot read the length of", errno);
        return false;
    }
    // This is also the point a failed write is cut back to, so a restart must set it to 0. The
    // descriptor appends, so after the truncation writing begins at the start. A file of 2999999
    // bytes still takes the next lines and restarts one call later.
    int64_t length = st.st_size;
    if (length >= kRestartAt) {
        if (::ftruncate(fd.Get(), 0) != 0) {
            report("cannot restart", errno);
            return false;
        }
        length = 0;
    }
    if (!LogFileIo::WriteAll(fd.Get(), std::span(reinterpret_cast<const uint8_t*>(lines.data()), lines.size()))) {
        report("cannot write", Libc::LastErrno());
        LogFileIo::CutBack(fd.Get(), length);
        return false;
    }
    return true;
}

}  // namespace QelLogServer
