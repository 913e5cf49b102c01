// One 240-slot timing wheel per half. The loop thread ticks it about once a
// second; a wait of t seconds fires at the (t + 1)-th tick after it was
// placed.
#pragma once

#include "engine/FdState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QelEpollEngine {

class TimerWheel {
public:
    static constexpr int kSlots = 240;
    static constexpr int kMaxTicks = 235;
    static constexpr int64_t kMinTickGapMsec = 979;

    explicit TimerWheel(HalfIndex half) noexcept : half_(half) {}
    TimerWheel(const TimerWheel&) = delete;
    TimerWheel& operator=(const TimerWheel&) = delete;

    HalfIndex Half() const noexcept { return half_; }

    // Caller holds state.mutex.
    void Add(QelEpoll_FdState& state, int ticks) noexcept;
    // Caller holds state.mutex.
    void Remove(QelEpoll_FdState& state) noexcept;
    // Loop thread only. Times out the waits of the cursor's slot.
    void Tick(int64_t nowMsec) noexcept;

private:
    struct Slot {
        std::mutex mutex;
        TimerWheelEntry* head = nullptr;  // newest first
    };
    struct Due {
        QelEpoll_FdState* owner;
        uint64_t generation;
    };

    std::array<Slot, kSlots> slots_;
    std::vector<Due> due_;  // loop thread only; kept for its memory
    std::atomic<int> cursor_{0};
    int64_t lastTick_ = 0;  // loop thread only; 0 = never ticked
    const HalfIndex half_;
};

}  // namespace QelEpollEngine
