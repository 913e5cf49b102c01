// The system log file: one line per entry, "<yyyyMMddHHmmss>: <text>" in
// local time, appended with the file opened and closed for each entry. A
// file that has reached 3,000,000 bytes starts again empty.
#pragma once

#include "logd/LogClock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace QelLogServer {

class SysLogWriter {
public:
    static constexpr int64_t kRestartAt = 3000000;

    explicit SysLogWriter(std::string logFilePathAndName = {}, LogClock clock = LogClock::System());

    std::string LogFilePathAndName;

    void Write(std::string_view strLog) const;
    // Nothing when path or text is empty or only white space. A failure is
    // reported on standard error and otherwise ignored.
    static void Write(const std::string& theLogFilePathAndName, std::string_view strLog,
                      const LogClock& clock = LogClock::System());
    // The line for text written at local time t.
    static std::string FormatLine(const std::tm& t, std::string_view text);

private:
    LogClock _clock;
};

}  // namespace QelLogServer
