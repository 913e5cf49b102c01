// A one-word spin lock for critical sections of a few pointer moves. A
// waiter spins, yields the processor now and then, and sleeps 1 ms after a
// long run of failed tries. No owner check, no recursion.
#pragma once

#include <atomic>
#include <cstdint>

namespace QelCommon {

class FastLock {
public:
    FastLock() noexcept = default;
    FastLock(const FastLock&) = delete;
    FastLock& operator=(const FastLock&) = delete;

    void Enter() noexcept
    {
        int32_t expected = 0;
        if (_lck_tag.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return;
        EnterContended();
    }
    void Exit() noexcept { _lck_tag.store(0, std::memory_order_release); }

    // BasicLockable, so std::lock_guard works.
    void lock() noexcept { Enter(); }
    void unlock() noexcept { Exit(); }

private:
    void EnterContended() noexcept;

    std::atomic<int32_t> _lck_tag{0};  // 0 free, 1 held
};

}  // namespace QelCommon
