// The log file of one site: records are gathered in a 1 MiB buffer and
// written out in one call once 4096 bytes are waiting, when the next record
// would not fit, or when the buffer has waited 61 s or more since the last
// write-out. A file that has grown past 32 MiB is set aside before the
// next write, which starts a new, empty log at once; the set-aside content
// is archived with gzip by the archiver's thread (or here, without one).
//
// A write-out that fails (a full disk) cuts the file back to its last whole
// record and keeps the buffer, to be tried again a second later; records
// that no longer fit the buffer meanwhile are dropped and counted, and the
// count goes to the system log once writing works again.
#pragma once

#include "common/UniqueFd.h"
#include "logd/LogArchiver.h"
#include "logd/LogClock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

namespace QelLogServer {

class FileBudget;
class SysLogWriter;

class SiteLogWriter {
public:
    static constexpr std::size_t kBufferSize = 1048576;
    static constexpr std::size_t kWriteOutAt = 4096;
    static constexpr int64_t kIdleSeconds = 61;
    static constexpr int64_t kRotateAbove = 0x1FFFFFF;
    // After a failed rotation the next attempt waits this long, so a broken
    // log directory does not cost a failed rename per write.
    static constexpr int64_t kRotateRetrySeconds = 60;
    // After a failed write-out the next one waits this long: a full disk
    // does not cost a failed write per record.
    static constexpr int64_t kWriteRetrySeconds = 1;

    // f: the log file; an empty path makes a writer that drops everything.
    // Rotated logs go to archiver; without one they are archived in place.
    explicit SiteLogWriter(std::string f, LogClock clock = LogClock::System(), int64_t rotateAbove = kRotateAbove,
                           LogArchiver* archiver = nullptr);
    ~SiteLogWriter();

    // Where the writer counts its open file, and where it reports the
    // records it dropped (without one: on standard error at disposal).
    // Set before the first record.
    void Share(FileBudget* files, SysLogWriter* sysLog, std::string siteName);
    SiteLogWriter(const SiteLogWriter&) = delete;
    SiteLogWriter& operator=(const SiteLogWriter&) = delete;

    // Buffers one record (cut to the buffer size), first writing out what
    // is buffered when a rule above says so, or always when isWrite is set.
    void Add(std::span<const uint8_t> logBytes, bool isWrite = false);
    void Add(std::span<const uint8_t> logBytes, std::size_t index, std::size_t logLen, bool isWrite);
    // Writes out the buffer when it holds data and the last write-out was
    // 61 s or more ago (or never happened).
    void WriteOutIfIdle();
    // Writes out whatever is buffered.
    void WriteOut();
    // Writes out, closes the file and drops every later record; records
    // that cannot be written are counted and reported.
    void Dispose();
    // Closes the file unless the writer is busy; for the file budget only.
    bool CloseFileIfFree() noexcept;

    const std::string& Path() const noexcept { return _logFilePathAndName; }
    std::size_t Buffered() const;
    // The file's length as the writer tracks it.
    int64_t FileLength() const;
    // Records dropped and not yet reported.
    uint64_t Dropped() const;
    bool FileOpen() const;

private:
    bool IsIdle(int64_t now) const noexcept;
    bool MayWriteOut(int64_t now) const noexcept;
    void WriteOutLocked(int64_t now);
    bool OutputToFile(std::size_t len);
    bool CreateOrOpenLogFile();
    QelCommon::UniqueFd OpenLogFile();
    void Drop(std::span<const uint8_t> records);
    void ReportDropped(bool disposing);
    void CloseLogFile() noexcept;
    bool Rotate();
    void ReportOnce(const char* what, int error);

    const std::string _logFilePathAndName;
    const LogClock _clock;
    const int64_t _rotateAbove;
    LogArchiver* const _archiver;
    FileBudget* _files = nullptr;
    SysLogWriter* _sysLog = nullptr;
    std::string _siteName;
    // Grows with what waits, up to the buffer size: sites without traffic
    // cost nothing, and a quiet one little.
    std::vector<uint8_t> _buffBytes;
    // Monotonic seconds of the last write-out; none before the first.
    std::optional<int64_t> _lastWriteFileTime;
    QelCommon::UniqueFd _logFileHandle;
    int64_t _fileLength = 0;
    std::optional<int64_t> _rotateRetryAt;
    // Set while write-outs fail: the next is not tried before then.
    std::optional<int64_t> _writeRetryAt;
    uint64_t _dropped = 0;
    bool _isDisposed = false;
    // One report per run of failures, not one per record.
    bool _errorReported = false;
    mutable std::mutex _lock;
};

}  // namespace QelLogServer
