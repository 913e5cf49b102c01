// A time value in seconds and microseconds (the C struct timeval), made
// from and read as milliseconds. Socket time-out options take it.
#pragma once

#include <sys/time.h>

namespace QelCommon {

struct Timeval {
    long tv_sec = 0;
    long tv_usec = 0;

    Timeval() noexcept = default;
    // Truncating division: callers pass non-negative counts.
    explicit Timeval(long ms) noexcept : tv_sec(ms / 1000), tv_usec((ms % 1000) * 1000) {}

    long Value() const noexcept { return tv_sec * 1000 + tv_usec / 1000; }
    ::timeval ToC() const noexcept { return ::timeval{tv_sec, tv_usec}; }
};

}  // namespace QelCommon
