// When the launcher starts again a program that ended while the
// installation runs: at once the first time, then, while it keeps ending,
// 1 s after its end, doubling up to 60 s. A program that ran kSteadyRun
// before it ended is started at once again.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace Qels {

class RestartBackoff {
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    static constexpr Ms kFirstDelay{1000};
    static constexpr Ms kMaxDelay{60000};
    static constexpr Ms kSteadyRun{60000};

    void Started(Clock::time_point now) noexcept { _startedAt = now; }

    // The program ended at now: how long to wait before its next start.
    Ms Ended(Clock::time_point now) noexcept
    {
        if (now - _startedAt >= kSteadyRun)
            _delay = Ms{0};
        const Ms wait = _delay;
        _delay = _delay == Ms{0} ? kFirstDelay : std::min(_delay * 2, kMaxDelay);
        return wait;
    }

    // For the console: "at once" or "in N s".
    static std::string When(Ms wait)
    {
        if (wait <= Ms{0})
            return "at once";
        return "in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
    }

private:
    Clock::time_point _startedAt{};
    Ms _delay{0};
};

}  // namespace Qels
