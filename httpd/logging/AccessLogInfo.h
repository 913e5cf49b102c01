// One access-log record, created with the parsed request and logged once
// through Output when the response is done.
#pragma once

#include "common/QelFuncs.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QelHttpd::Log {

class AccessLogWriter;

struct AccessLogInfo {
    // Empty until the router matched a site: such a record is never logged.
    std::string SiteName;
    std::string ClientIp;
    std::string Host;
    std::string Method;
    std::string Path;
    std::string MappedPath;
    std::string Query;
    int32_t Status = 200;
    int32_t ElapsedMs = 0;
    bool OutputDone = false;
    // When the request head was parsed: UTC milliseconds since 1970 (shown
    // in the local zone) and the monotonic reading the elapsed time uses.
    int64_t StartUtcMsec = 0;
    int64_t StartMonoMsec = 0;

    static constexpr std::size_t kMaxQueryChars = 1024;

    // Takes the start time now.
    AccessLogInfo();

    // A new record: one this thread recycled (cleared, its start time
    // taken now), else a fresh one.
    static std::unique_ptr<AccessLogInfo> New();
    // Keeps a record that is done with for New on this thread.
    static void Recycle(std::unique_ptr<AccessLogInfo> record) noexcept;

    // The start time as the local clock showed it.
    QelCommon::QelFuncs::DateTime StartTime() const;
    // Elapsed milliseconds on the monotonic clock, saturated to int32.
    void SetEndTime();
    void SetEndTime(int64_t nowMonoMsec);
    // Logs the record once, to the process-wide access log or to `writer`.
    // Callers set the status first.
    void Output();
    void Output(AccessLogWriter& writer);

    // The first maxChars characters of UTF-8 text.
    static std::string CutChars(const std::string& text, std::size_t maxChars);
};

}  // namespace QelHttpd::Log
