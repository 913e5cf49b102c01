// The daemon's two clocks, injectable for tests: monotonic seconds for the
// idle rule, and the local wall clock for the times written into names and
// lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace QelLogServer {

struct LogClock {
    std::function<int64_t()> monotonicSeconds;
    std::function<std::time_t()> wallSeconds;

    static LogClock System();
};

// The local broken-down time of t.
std::tm LocalTime(std::time_t t) noexcept;

}  // namespace QelLogServer
