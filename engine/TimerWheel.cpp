#include "engine/TimerWheel.h"

#include "engine/EngineState.h"

#include <exception>
#include <new>

namespace QelEpollEngine {

void TimerWheel::Add(QelEpoll_FdState& state, int ticks) noexcept
{
    // An entry sits in one list at a time.
    if (state.halves[half_].wheel)
        state.halves[half_].wheel->Remove(state);
    if (ticks < 0)
        ticks = 1;
    if (ticks > kMaxTicks)
        ticks = kMaxTicks;
    const int slot = (ticks + cursor_.load(std::memory_order_relaxed)) % kSlots;
    WaitHalf& half = state.halves[half_];
    Slot& target = slots_[slot];
    std::lock_guard lock(target.mutex);
    TimerWheelEntry& entry = half.entry;
    entry.owner = &state;
    entry.generation = half.generation;
    entry.prev = nullptr;
    entry.next = target.head;
    if (target.head)
        target.head->prev = &entry;
    target.head = &entry;
    entry.linked = true;
    half.timedOut = false;
    half.wheel = this;
    half.slot = slot;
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
    // A tick that unlinked the entry since will see that the half left the
    // wheel.
    TimerWheelEntry& entry = half.entry;
    if (!entry.linked)
        return;
    if (entry.prev)
        entry.prev->next = entry.next;
    else
        source.head = entry.next;
    if (entry.next)
        entry.next->prev = entry.prev;
    entry.prev = entry.next = nullptr;
    entry.linked = false;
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

    // The slot's entries are copied out and unlinked under its lock: they
    // belong to their halves again, which may wait anew at once.
    std::vector<Due> due;
    due.swap(due_);
    due.clear();
    {
        const int cursor = cursor_.load(std::memory_order_relaxed);
        Slot& slot = slots_[cursor];
        std::lock_guard lock(slot.mutex);
        while (TimerWheelEntry* entry = slot.head) {
            try {
                due.push_back(Due{entry->owner, entry->generation});
            } catch (const std::bad_alloc&) {
                break;  // out of memory: the rest times out a full turn later
            }
            slot.head = entry->next;
            if (slot.head)
                slot.head->prev = nullptr;
            entry->prev = entry->next = nullptr;
            entry->linked = false;
        }
        cursor_.store((cursor + 1) % kSlots, std::memory_order_relaxed);
    }
    // No slot lock is held from here: descriptor locks come first.
    const bool collect = Engine().inlineMode.load(std::memory_order_relaxed);
    for (const Due& entry : due) {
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
    due.clear();
    due_.swap(due);
}

}  // namespace QelEpollEngine
