// Process-wide texts of the main server: the launcher's uptime shown on the
// status page.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace QelHttpd {

// The launcher's start time in seconds on the local wall clock (the scale
// of TimeHelper::NowMsec() / 1000); set once at start-up.
struct QelHttpdMain {
    static inline std::atomic<int64_t> StartTimeSec{0};
};

class HttpdGlobalConstants {
public:
    // TimeNumToString(TimeHelper::NowMsec() / 1000 - QelHttpdMain::StartTimeSec).
    static std::string ParentRunTimeString();
    // "{days} days, {hh}:{mm}:{ss}" of whole seconds; a negative count reads
    // as 0 and the day count stops at 2147483647.
    static std::string TimeNumToString(int64_t seconds);
};

}  // namespace QelHttpd
