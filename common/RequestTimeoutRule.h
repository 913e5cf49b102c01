// The request time-out rule shared by every reader of client requests: a
// head must arrive whole within a deadline that grows with what has come,
// and a body must keep a minimum average rate once its grace period ends.
// Slow clients are closed by this rule rather than by per-read waits alone,
// so a trickle cannot hold a reader for ever. Times are monotonic ms.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace QelCommon {

struct RequestTimeoutLimits {
    int64_t headBaseMs = 20'000;      // from the head's first byte
    int64_t headBytesPerExtraSecond = 500;
    int64_t headMaxMs = 40'000;
    int64_t bodyGraceMs = 20'000;     // no rate asked before this
    int64_t bodyMinBytesPerSecond = 500;
};

inline int64_t MonotonicMs() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Deadline for one request head; started at its first byte.
class HeadDeadline {
public:
    explicit HeadDeadline(const RequestTimeoutLimits& limits = {}) noexcept : limits_(limits) {}

    void Start(int64_t nowMs) noexcept { startMs_ = nowMs; bytes_ = 0; started_ = true; }
    bool Started() const noexcept { return started_; }
    void Reset() noexcept { started_ = false; bytes_ = 0; }
    void Add(int64_t bytes) noexcept { bytes_ += bytes; }

    int64_t DeadlineMs() const noexcept
    {
        int64_t extra = limits_.headBytesPerExtraSecond > 0 ? bytes_ / limits_.headBytesPerExtraSecond * 1000 : 0;
        return startMs_ + std::min(limits_.headBaseMs + extra, limits_.headMaxMs);
    }
    // Milliseconds left, never below 0.
    int64_t LeftMs(int64_t nowMs) const noexcept { return std::max<int64_t>(0, DeadlineMs() - nowMs); }
    bool Expired(int64_t nowMs) const noexcept { return started_ && nowMs >= DeadlineMs(); }

private:
    RequestTimeoutLimits limits_;
    int64_t startMs_ = 0;
    int64_t bytes_ = 0;
    bool started_ = false;
};

// Minimum average rate of one request body; started when the body starts.
class BodyRate {
public:
    explicit BodyRate(const RequestTimeoutLimits& limits = {}) noexcept : limits_(limits) {}

    void Start(int64_t nowMs) noexcept { startMs_ = nowMs; bytes_ = 0; }
    void Add(int64_t bytes) noexcept { bytes_ += bytes; }

    bool TooSlow(int64_t nowMs) const noexcept
    {
        int64_t elapsed = nowMs - startMs_;
        if (elapsed < limits_.bodyGraceMs) return false;
        return bytes_ * 1000 < limits_.bodyMinBytesPerSecond * elapsed;
    }
    // How long a read may wait before the rate can next be judged short:
    // the rest of the grace period, or until the bytes so far fall short.
    int64_t WaitMs(int64_t nowMs) const noexcept
    {
        int64_t graceLeft = startMs_ + limits_.bodyGraceMs - nowMs;
        int64_t coveredUntil = limits_.bodyMinBytesPerSecond > 0
            ? startMs_ + bytes_ * 1000 / limits_.bodyMinBytesPerSecond : INT64_MAX / 2;
        return std::max<int64_t>(0, std::max(graceLeft, coveredUntil - nowMs));
    }

private:
    RequestTimeoutLimits limits_;
    int64_t startMs_ = 0;
    int64_t bytes_ = 0;
};

}  // namespace QelCommon
