#include "logd/SiteLogWriter.h"

#include "common/Libc.h"
#include "logd/LogArchive.h"
#include "logd/LogFileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QelLogServer {

using QelCommon::Libc;

SiteLogWriter::SiteLogWriter(std::string f, LogClock clock, int64_t rotateAbove, LogArchiver* archiver)
    : _logFilePathAndName(std::move(f)), _clock(std::move(clock)), _rotateAbove(rotateAbove), _archiver(archiver)
{
}

SiteLogWriter::~SiteLogWriter() { Dispose(); }

void SiteLogWriter::Add(std::span<const uint8_t> logBytes, bool isWrite)
{
    Add(logBytes, 0, logBytes.size(), isWrite);
}

void SiteLogWriter::Add(std::span<const uint8_t> logBytes, std::size_t index, std::size_t logLen, bool isWrite)
{
    if (_logFilePathAndName.empty() || index > logBytes.size())
        return;
    logLen = std::min({logLen, logBytes.size() - index, kBufferSize});
    const int64_t now = _clock.monotonicSeconds();

    std::lock_guard lock(_lock);
    if (_isDisposed)
        return;
    if (_buffBytes.empty())
        _buffBytes.resize(kBufferSize);
    if (_bufferDataLen + logLen >= kBufferSize || _bufferDataLen >= kWriteOutAt ||
        (IsIdle(now) && _bufferDataLen > 0) || isWrite)
        WriteOutLocked(now);
    std::memcpy(_buffBytes.data() + _bufferDataLen, logBytes.data() + index, logLen);
    _bufferDataLen += logLen;
}

void SiteLogWriter::WriteOutIfIdle()
{
    const int64_t now = _clock.monotonicSeconds();
    std::lock_guard lock(_lock);
    if (_bufferDataLen > 0 && IsIdle(now))
        WriteOutLocked(now);
}

void SiteLogWriter::WriteOut()
{
    const int64_t now = _clock.monotonicSeconds();
    std::lock_guard lock(_lock);
    if (_bufferDataLen > 0)
        WriteOutLocked(now);
}

void SiteLogWriter::Dispose()
{
    const int64_t now = _clock.monotonicSeconds();
    std::lock_guard lock(_lock);
    if (_isDisposed)
        return;
    if (_bufferDataLen > 0)
        WriteOutLocked(now);
    _isDisposed = true;
    CloseLogFile();
    _buffBytes = {};
}

std::size_t SiteLogWriter::Buffered() const
{
    std::lock_guard lock(_lock);
    return _bufferDataLen;
}

int64_t SiteLogWriter::FileLength() const
{
    std::lock_guard lock(_lock);
    return _fileLength;
}

bool SiteLogWriter::IsIdle(int64_t now) const noexcept
{
    return !_lastWriteFileTime || now - *_lastWriteFileTime >= kIdleSeconds;
}

void SiteLogWriter::WriteOutLocked(int64_t now)
{
    OutputToFile(_bufferDataLen);
    _lastWriteFileTime = now;
    _bufferDataLen = 0;
}

bool SiteLogWriter::OutputToFile(std::size_t len)
{
    if (len < 1 || len > _buffBytes.size())
        return false;
    if (!CreateOrOpenLogFile())
        return false;
    if (_fileLength > _rotateAbove) {
        const int64_t now = _clock.monotonicSeconds();
        if (!_rotateRetryAt || now >= *_rotateRetryAt)
            _rotateRetryAt = Rotate() ? std::nullopt : std::optional<int64_t>(now + kRotateRetrySeconds);
        if (!_logFileHandle && !CreateOrOpenLogFile())
            return false;
    }
    if (!LogFileIo::WriteAll(_logFileHandle.Get(), std::span(_buffBytes.data(), len))) {
        ReportOnce("cannot write", Libc::LastErrno());
        // Reopened at the next write-out: the file may have been replaced.
        CloseLogFile();
        return false;
    }
    _fileLength += static_cast<int64_t>(len);
    _errorReported = false;
    return true;
}

bool SiteLogWriter::CreateOrOpenLogFile()
{
    if (_logFileHandle)
        return true;
    if (_logFilePathAndName.empty())
        return false;
    QelCommon::UniqueFd fd = LogFileIo::OpenForWrite(_logFilePathAndName, O_APPEND);
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        ReportOnce("cannot open", fd ? errno : Libc::LastErrno());
        return false;
    }
    _fileLength = static_cast<int64_t>(st.st_size);
    _logFileHandle = std::move(fd);
    return true;
}

void SiteLogWriter::CloseLogFile() noexcept
{
    _logFileHandle.Reset();
    _fileLength = 0;
}

// The log's content stays in the set-aside file until its archive is
// durable; the new log starts at the next open, without waiting for that.
bool SiteLogWriter::Rotate()
{
    const auto setAside = LogArchive::SetAside(_logFilePathAndName);
    if (!setAside) {
        ReportOnce("cannot set aside for rotation", Libc::LastErrno());
        return false;
    }
    CloseLogFile();
    RotatedLog job{*setAside, _logFilePathAndName, LocalTime(_clock.wallSeconds())};
    if (_archiver)
        _archiver->Add(std::move(job));
    else
        LogArchiver::Archive(job);
    return true;
}

void SiteLogWriter::ReportOnce(const char* what, int error)
{
    if (_errorReported)
        return;
    _errorReported = true;
    LogFileIo::ReportError(what, _logFilePathAndName, error);
}

}  // namespace QelLogServer
