/*
 * Collects a site's log records in memory and appends them to its file in batches. Add,
 * WriteOutIfIdle, WriteOut and Dispose take _lock and go through WriteOutLocked to OutputToFile,
 * which opens the file, rotates it when it is too long and writes; the private methods expect the
 * lock to be held already. The buffer is cleared only after its batch is written, so a failure
 * loses nothing until a new record no longer fits or the writer is disposed. Drop counts lost
 * records until ReportDropped gets the count out.
 */
#include "logd/SiteLogWriter.h"

#include "common/Libc.h"
#include "logd/FileBudget.h"
#include "logd/LogArchive.h"
#include "logd/LogFileIo.h"
#include "logd/SysLogWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace QelLogServer {

using QelCommon::Libc;

namespace {

// The first allocation of a buffer; it doubles from there up to its size.
constexpr std::size_t kFirstCapacity = 8192;

}  // namespace

SiteLogWriter::SiteLogWriter(std::string f, LogClock clock, int64_t rotateAbove, LogArchiver* archiver)
    : _logFilePathAndName(std::move(f)), _clock(std::move(clock)), _rotateAbove(rotateAbove), _archiver(archiver)
{
    // Until Share gives another name, reports use the last part of the path: "/logs/shop.log"
    // gives "shop.log", and a path without '/' is taken whole.
    const auto slash = _logFilePathAndName.rfind('/');
    _siteName = slash == std::string::npos ? _logFilePathAndName : _logFilePathAndName.substr(slash + 1);
}

SiteLogWriter::~SiteLogWriter() { Dispose(); }

void SiteLogWriter::Share(FileBudget* files, SysLogWriter* sysLog, std::string siteName)
{
    std::lock_guard lock(_lock);
    _files = files;
    _sysLog = sysLog;
    _siteName = std::move(siteName);
}

void SiteLogWriter::Add(std::span<const uint8_t> logBytes, bool isWrite)
{
    Add(logBytes, 0, logBytes.size(), isWrite);
}

void SiteLogWriter::Add(std::span<const uint8_t> logBytes, std::size_t index, std::size_t logLen, bool isWrite)
{
    // An index past the end must leave here, or the unsigned logBytes.size() - index below would
    // wrap to a huge length. With 100 bytes, index 90 and logLen 50, the record is the last 10
    // bytes.
    if (_logFilePathAndName.empty() || index > logBytes.size())
        return;
    logLen = std::min({logLen, logBytes.size() - index, kBufferSize});
    const auto record = logBytes.subspan(index, logLen);
    const int64_t now = _clock.monotonicSeconds();

    std::lock_guard lock(_lock);
    if (_isDisposed)
        return;
    const std::size_t buffered = _buffBytes.size();
    // The write-out comes before the new record is added, so it sends only earlier records, with
    // isWrite too. If the writer is not idle and 4000 bytes wait, a 200-byte record just makes
    // 4200, and the next Add writes those. MayWriteOut holds everything back during the wait after
    // a failure.
    if ((buffered + logLen >= kBufferSize || buffered >= kWriteOutAt || (IsIdle(now) && buffered > 0) || isWrite) &&
        MayWriteOut(now))
        WriteOutLocked(now);
    // Only while write-outs fail can the record not join what waits.
    if (_buffBytes.size() + logLen > kBufferSize) {
        Drop(record);
        return;
    }
    // Powers of two keep regrowth rare: a total of 5000 bytes reserves 8192, one of 10000 reserves
    // 16384.
    if (_buffBytes.size() + logLen > _buffBytes.capacity())
        _buffBytes.reserve(std::min(kBufferSize, std::bit_ceil(std::max(kFirstCapacity, _buffBytes.size() + logLen))));
    _buffBytes.insert(_buffBytes.end(), record.begin(), record.end());
}

void SiteLogWriter::WriteOutIfIdle()
{
    const int64_t now = _clock.monotonicSeconds();
    std::lock_guard lock(_lock);
    // A write-out that failed is tried again here too, so a freed disk gets
    // the waiting records without waiting for the next one.
    if (!_buffBytes.empty() && (IsIdle(now) || _writeRetryAt) && MayWriteOut(now))
        WriteOutLocked(now);
}

void SiteLogWriter::WriteOut()
{
    const int64_t now = _clock.monotonicSeconds();
    std::lock_guard lock(_lock);
    // MayWriteOut is not asked, so an explicit call tries even during the wait after a failure.
    if (!_buffBytes.empty())
        WriteOutLocked(now);
}

void SiteLogWriter::Dispose()
{
    const int64_t now = _clock.monotonicSeconds();
    std::lock_guard lock(_lock);
    if (_isDisposed)
        return;
    // The last try, made even during the retry wait; what it leaves behind is counted as dropped
    // before the buffer is emptied.
    if (!_buffBytes.empty())
        WriteOutLocked(now);
    if (!_buffBytes.empty())
        Drop(_buffBytes);
    _isDisposed = true;
    CloseLogFile();
    _buffBytes = {};
    if (_dropped > 0)
        ReportDropped(true);
}

bool SiteLogWriter::CloseFileIfFree() noexcept
{
    // Only tries the lock: a writer calls into the budget while holding its own lock, so waiting
    // for that lock here, with the budget's lock held, could deadlock the two. False tells the
    // caller that nothing was closed.
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock)
        return false;
    // The budget forgets the file itself: it holds its own lock here.
    _logFileHandle.Reset();
    _fileLength = 0;
    return true;
}

std::size_t SiteLogWriter::Buffered() const
{
    std::lock_guard lock(_lock);
    return _buffBytes.size();
}

int64_t SiteLogWriter::FileLength() const
{
    std::lock_guard lock(_lock);
    return _fileLength;
}

uint64_t SiteLogWriter::Dropped() const
{
    std::lock_guard lock(_lock);
    return _dropped;
}

bool SiteLogWriter::FileOpen() const
{
    std::lock_guard lock(_lock);
    return static_cast<bool>(_logFileHandle);
}

bool SiteLogWriter::IsIdle(int64_t now) const noexcept
{
    // Before the first write-out the writer counts as idle, so a first record waits only for the
    // next Add or idle check. After a write-out at second 100 it is idle from 161 on.
    return !_lastWriteFileTime || now - *_lastWriteFileTime >= kIdleSeconds;
}

bool SiteLogWriter::MayWriteOut(int64_t now) const noexcept { return !_writeRetryAt || now >= *_writeRetryAt; }

void SiteLogWriter::WriteOutLocked(int64_t now)
{
    if (!_buffBytes.empty() && !OutputToFile(_buffBytes.size())) {
        // Kept for the next try.
        _writeRetryAt = now + kWriteRetrySeconds;
        return;
    }
    _writeRetryAt.reset();
    _lastWriteFileTime = now;
    _buffBytes.clear();
    if (_dropped > 0)
        ReportDropped(false);
}

bool SiteLogWriter::OutputToFile(std::size_t len)
{
    if (len < 1 || len > _buffBytes.size())
        return false;
    if (!CreateOrOpenLogFile())
        return false;
    // The limit is tested before the batch goes in, so the file can end up past it by as much as
    // one buffer. A failed rotation leaves the old file open and the batch is appended to it; a
    // failure at second 1000 puts the next try at 1060.
    if (_fileLength > _rotateAbove) {
        const int64_t now = _clock.monotonicSeconds();
        if (!_rotateRetryAt || now >= *_rotateRetryAt)
            _rotateRetryAt = Rotate() ? std::nullopt : std::optional<int64_t>(now + kRotateRetrySeconds);
        if (!_logFileHandle && !CreateOrOpenLogFile())
            return false;
    }
    if (!LogFileIo::WriteAll(_logFileHandle.Get(), std::span(_buffBytes.data(), len))) {
        ReportOnce("cannot write", Libc::LastErrno());
        // Whatever part of the batch went in is cut off again before
        // anything else is written; a file that cannot be cut is cut to
        // its whole lines when it is opened next.
        LogFileIo::CutBack(_logFileHandle.Get(), _fileLength);
        // Reopened at the next write-out: the file may have been replaced.
        CloseLogFile();
        return false;
    }
    _fileLength += static_cast<int64_t>(len);
    _errorReported = false;
    if (_files)
        _files->Touched(this);
    return true;
}

bool SiteLogWriter::CreateOrOpenLogFile()
{
    if (_logFileHandle)
        return true;
    if (_logFilePathAndName.empty())
        return false;
    if (_files)
        _files->MakeRoom(this);
    QelCommon::UniqueFd fd = OpenLogFile();
    if (!fd && _files && _files->ShedIfShort(this, Libc::LastErrno()))
        fd = OpenLogFile();
    if (!fd) {
        ReportOnce("cannot open", Libc::LastErrno());
        return false;
    }
    const int64_t length = LogFileIo::CutToWholeLines(fd.Get());
    // fd stays local until the length is known: leaving here closes it, so no handle is kept
    // without the _fileLength that CutBack needs after a failed write.
    if (length < 0) {
        ReportOnce("cannot cut to whole lines", errno);
        return false;
    }
    _fileLength = length;
    _logFileHandle = std::move(fd);
    if (_files)
        _files->Touched(this);
    return true;
}

QelCommon::UniqueFd SiteLogWriter::OpenLogFile() { return LogFileIo::OpenForWrite(_logFilePathAndName, O_APPEND); }

void SiteLogWriter::CloseLogFile() noexcept
{
    if (_logFileHandle && _files)
        _files->Closed(this);
    _logFileHandle.Reset();
    _fileLength = 0;
}

void SiteLogWriter::Drop(std::span<const uint8_t> records)
{
    if (_dropped == 0)
        LogFileIo::DropsBegan(_logFilePathAndName);
    _dropped += LogFileIo::CountRecords(records);
}

void SiteLogWriter::ReportDropped(bool disposing)
{
    const std::string line = "QelLogd: dropped " + std::to_string(_dropped) + " records of site '" + _siteName +
                             "': its log could not be written";
    // A count that cannot be reported is kept for the next successful write-out; at disposal there
    // is none to come, so standard error takes it.
    if (!(_sysLog && _sysLog->WriteReport(line))) {
        if (!disposing)
            return;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    _dropped = 0;
    LogFileIo::DropsEnded();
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
    // An open handle follows the renamed file, so keeping it would send new records into the
    // content that is to be archived.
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
