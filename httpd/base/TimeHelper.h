// The main server's cached clock. The control loop refreshes it at least
// every 200 ms, so hot paths never ask the system for the time.
//
// Two readings are kept together: NowMsec, the local wall clock (what the
// local clock shows, counted from 1970-01-01 as if it were UTC), for times
// that are shown such as the uptime and the Date header; and MonoMsec, a
// monotonic count for every interval, cache age, sweep and time-out, so a
// clock step never stretches or cuts one.
#pragma once

#include "common/QelFuncs.h"

#include <atomic>
#include <cstdint>

namespace QelHttpd {

class TimeHelper {
public:
    // Reads the clocks; only the main thread calls this.
    static void Update() noexcept;

    // The cached local date-time.
    static QelCommon::QelFuncs::DateTime Now() noexcept;
    // Local wall-clock milliseconds since 1970-01-01 of the local clock.
    static int64_t NowMsec() noexcept { return s_nowMsec.load(std::memory_order_relaxed); }
    // Monotonic milliseconds, for elapsed-time checks only.
    static int64_t MonoMsec() noexcept { return s_monoMsec.load(std::memory_order_relaxed); }
    // The local zone's offset from UTC in seconds at the cached time.
    static int32_t UtcOffsetSec() noexcept { return s_utcOffsetSec.load(std::memory_order_relaxed); }
    // UTC milliseconds since 1970 at the cached time.
    static int64_t NowMsecUtc() noexcept { return NowMsec() - int64_t(UtcOffsetSec()) * 1000; }

private:
    struct Reading {
        int64_t local;
        int64_t mono;
        int32_t offset;
    };
    static Reading Read() noexcept;

    static inline const Reading s_first = Read();
    static inline std::atomic<int64_t> s_nowMsec{s_first.local};
    static inline std::atomic<int64_t> s_monoMsec{s_first.mono};
    static inline std::atomic<int32_t> s_utcOffsetSec{s_first.offset};
};

}  // namespace QelHttpd
