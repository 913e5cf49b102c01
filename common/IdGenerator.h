// Process-wide numeric ids: 9, 10, 11, ... lock-free. Near the top of the
// int32 range the counter starts again at 9; ids handed out by calls that
// raced with the reset may still be above the limit.
#pragma once

#include <atomic>
#include <cstdint>

namespace QelCommon {

// One counter; IdGenerator holds the process's instance.
class IdSequence {
public:
    static constexpr int32_t Start = 8;
    static constexpr int32_t Limit = 2147453646;

    explicit IdSequence(int32_t last = Start) noexcept : last_(last) {}

    int AllocId() noexcept
    {
        // Atomic int32 arithmetic wraps, so racing calls past the limit are
        // defined; the limit leaves ~30000 ids of room before that.
        int32_t id = last_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (id > Limit) {
            int32_t free = 0;
            if (resetting_.compare_exchange_strong(free, 1)) {
                last_.store(Start, std::memory_order_relaxed);
                resetting_.store(0);
            }
        }
        return id;
    }

private:
    std::atomic<int32_t> last_;
    std::atomic<int32_t> resetting_{0};
};

class IdGenerator {
public:
    static int AllocId() noexcept;
};

}  // namespace QelCommon
