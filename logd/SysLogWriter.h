// The system log file: one line per entry, "<yyyyMMddHHmmss>: <text>" in
// local time, appended with the file opened and closed for each entry. A
// file that has reached 3,000,000 bytes starts again empty.
//
// Every entry is one line: line breaks at the text's start or end are
// dropped and those inside become " | ", so no text can start a line of
// its own (with a time stamp of its choosing). A write that fails part-way
// is cut back; the lines that could not be written are counted, and the
// count is the first line written once writing works again.
#pragma once

#include "logd/LogClock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace QelLogServer {

class FileBudget;

class SysLogWriter {
public:
    static constexpr int64_t kRestartAt = 3000000;
    static constexpr std::string_view kLineBreak = " | ";

    explicit SysLogWriter(std::string logFilePathAndName = {}, LogClock clock = LogClock::System());

    std::string LogFilePathAndName;

    // Where an open that fails for want of descriptors gets some back.
    void SetFileBudget(FileBudget* files);
    void Write(std::string_view strLog);
    // A line about lost records: a failure is not counted as a lost line
    // (the caller keeps its count and reports it again). true when written.
    bool WriteReport(std::string_view text);
    // Lines not written and not yet reported.
    uint64_t Dropped() const;

    // Nothing when path or text is empty or only white space. A failure is
    // reported on standard error; false then.
    static bool Write(const std::string& theLogFilePathAndName, std::string_view strLog,
                      const LogClock& clock = LogClock::System());
    // The line for text written at local time t.
    static std::string FormatLine(const std::tm& t, std::string_view text);

private:
    static bool Append(const std::string& path, std::string_view lines, FileBudget* files, bool reportErrors);

    LogClock _clock;
    mutable std::mutex _lock;
    FileBudget* _files = nullptr;
    uint64_t _dropped = 0;
};

}  // namespace QelLogServer
