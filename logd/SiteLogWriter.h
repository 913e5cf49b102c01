// The log file of one site: records are gathered in a 1 MiB buffer and
// written out in one call once 4096 bytes are waiting, when the next record
// would not fit, or when the buffer has waited 61 s or more since the last
// write-out. A file that has grown past 32 MiB is set aside before the
// next write, which starts a new, empty log at once; the set-aside content
// is archived with gzip by the archiver's thread (or here, without one).
#pragma once

#include "common/UniqueFd.h"
#include "logd/LogArchiver.h"
#include "logd/LogClock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QelLogServer {

class SiteLogWriter {
public:
    static constexpr std::size_t kBufferSize = 1048576;
    static constexpr std::size_t kWriteOutAt = 4096;
    static constexpr int64_t kIdleSeconds = 61;
    static constexpr int64_t kRotateAbove = 0x1FFFFFF;
    // After a failed rotation the next attempt waits this long, so a broken
    // log directory does not cost a failed rename per write.
    static constexpr int64_t kRotateRetrySeconds = 60;

    // f: the log file; an empty path makes a writer that drops everything.
    // Rotated logs go to archiver; without one they are archived in place.
    explicit SiteLogWriter(std::string f, LogClock clock = LogClock::System(), int64_t rotateAbove = kRotateAbove,
                           LogArchiver* archiver = nullptr);
    ~SiteLogWriter();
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
    // Writes out, closes the file and drops every later record.
    void Dispose();

    const std::string& Path() const noexcept { return _logFilePathAndName; }
    std::size_t Buffered() const;
    // The file's length as the writer tracks it.
    int64_t FileLength() const;

private:
    bool IsIdle(int64_t now) const noexcept;
    void WriteOutLocked(int64_t now);
    bool OutputToFile(std::size_t len);
    bool CreateOrOpenLogFile();
    void CloseLogFile() noexcept;
    bool Rotate();
    void ReportOnce(const char* what, int error);

    const std::string _logFilePathAndName;
    const LogClock _clock;
    const int64_t _rotateAbove;
    LogArchiver* const _archiver;
    // Allocated at the first record: sites without traffic cost nothing.
    std::vector<uint8_t> _buffBytes;
    // Monotonic seconds of the last write-out; none before the first.
    std::optional<int64_t> _lastWriteFileTime;
    std::size_t _bufferDataLen = 0;
    QelCommon::UniqueFd _logFileHandle;
    int64_t _fileLength = 0;
    std::optional<int64_t> _rotateRetryAt;
    bool _isDisposed = false;
    // One report per run of failures, not one per record.
    bool _errorReported = false;
    mutable std::mutex _lock;
};

}  // namespace QelLogServer
