#include "engine/TimerWheel.h"

#include "engine/EngineState.h"

#include <exception>

namespace QelEpollEngine {

void TimerWheel::Add(QelEpoll_FdState& state, int ticks)
{
    if (ticks < 0)
        ticks = 1;
    if (ticks > kMaxTicks)
        ticks = kMaxTicks;
    const int slot = (ticks + cursor_.load(std::memory_order_relaxed)) % kSlots;
    WaitHalf& half = state.halves[half_];
    Slot& target = slots_[slot];
    std::lock_guard lock(target.mutex);
    target.entries.push_front(TimerWheelEntry{&state, half.generation});
    half.timedOut = false;
    half.wheel = this;
    half.slot = slot;
    half.entry = target.entries.begin();
    half.slotEpoch = target.epoch;
}

void TimerWheel::Remove(QelEpoll_FdState& state) noexcept
{
    WaitHalf& half = state.halves[half_];
    const int slot = half.slot;
    const bool inWheel = half.wheel == this;
    half.wheel = nullptr;
    half.slot = -1;
    if (!inWheel || slot < 0 || slot >= kSlots)
        return;
    Slot& source = slots_[slot];
    std::lock_guard lock(source.mutex);
    // A tick that detached the list since owns the entry now and will see
    // that the half left the wheel.
    if (source.epoch == half.slotEpoch)
        source.entries.erase(half.entry);
}

void TimerWheel::Tick(int64_t nowMsec) noexcept
{
    if (lastTick_ == 0) {
        lastTick_ = nowMsec;  // the first tick only starts the clock
        return;
    }
    if (nowMsec - lastTick_ <= kMinTickGapMsec)
        return;
    lastTick_ = nowMsec;

    WheelEntryList due;
    {
        const int cursor = cursor_.load(std::memory_order_relaxed);
        Slot& slot = slots_[cursor];
        std::lock_guard lock(slot.mutex);
        due.swap(slot.entries);
        ++slot.epoch;
        cursor_.store((cursor + 1) % kSlots, std::memory_order_relaxed);
    }
    // No slot lock is held from here: descriptor locks come first.
    const bool collect = Engine().inlineMode.load(std::memory_order_relaxed);
    for (const TimerWheelEntry& entry : due) {
        DeliveryBuffer buffer;
        try {
            QelEpoll_FdState& owner = *entry.owner;
            std::lock_guard lock(owner.mutex);
            WaitHalf& half = owner.halves[half_];
            if (half.wheel != this || half.generation != entry.generation)
                continue;  // that wait already ended
            half.timedOut = true;
            half.wheel = nullptr;
            half.slot = -1;
            if (collect)
                CollectingBuffer() = &buffer;
            DispatchLocked(owner, 0);
            CollectingBuffer() = nullptr;
        } catch (const std::exception& error) {
            CollectingBuffer() = nullptr;
            (void)error.what();
        }
        // Inline mode: the time-outs run here, the descriptor lock released.
        buffer.RunAll();
    }
}

}  // namespace QelEpollEngine
