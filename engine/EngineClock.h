// The engine's clock: monotonic milliseconds. Ticks, spawn spacing and idle
// waits measure intervals, so wall-clock steps must not move them.
#pragma once

#include <cstdint>
#include <time.h>

namespace QelEpollEngine {

inline int64_t MonotonicMsec() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace QelEpollEngine
