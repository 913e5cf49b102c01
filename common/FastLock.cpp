/*
 * The slow path of a spin lock, entered after Enter's first try has failed and left only once the
 * tag has been swapped from 0 to 1.
 */
#include "common/FastLock.h"

#include <chrono>
#include <sched.h>
#include <thread>

namespace QelCommon {

namespace {
constexpr int kYieldEvery = 1683;
constexpr int kSleepAfter = 4100;
}  // namespace

void FastLock::EnterContended() noexcept
{
    int failed = 1;
    for (;;) {
        // One round yields at 1683 and 3366 and sleeps at 4100, which restarts the count.
        if (failed % kYieldEvery == 0) {
            ::sched_yield();
        } else if (failed == kSleepAfter) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            failed = 0;
        }
        int32_t expected = 0;
        if (_lck_tag.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return;
        ++failed;
    }
}

}  // namespace QelCommon
