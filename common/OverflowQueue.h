// The work queue of the thread pools: items go into a lock-free ring and
// only when it is full into a locked overflow list. Size() counts an item
// before it is stored, so it never reads below what the queue holds, even
// while a consumer takes the item before its producer has returned.
#pragma once

#include "common/MpmcRing.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace QelCommon {

template <class T>
class OverflowQueue {
public:
    // ringCells: a power of two.
    explicit OverflowQueue(std::size_t ringCells) : ring_(ringCells) {}

    void Push(T&& item)
    {
        queued_.fetch_add(1);
        if (!ring_.TryPush(item)) {
            std::lock_guard lock(spillLock_);
            spill_.push_back(std::move(item));
            spilled_.fetch_add(1);
        }
    }

    // False when nothing can be taken now; an item counted but not yet
    // stored shows up at the next try.
    bool TryPop(T& out)
    {
        if (queued_.load() == 0)
            return false;
        if (!ring_.TryPop(out)) {
            if (spilled_.load() == 0)
                return false;
            std::lock_guard lock(spillLock_);
            if (spill_.empty())
                return false;
            out = std::move(spill_.front());
            spill_.pop_front();
            spilled_.fetch_sub(1);
        }
        queued_.fetch_sub(1);
        return true;
    }

    std::size_t Size() const noexcept { return queued_.load(); }

private:
    MpmcRing<T> ring_;
    std::mutex spillLock_;
    std::deque<T> spill_;
    std::atomic<std::size_t> spilled_{0};
    std::atomic<std::size_t> queued_{0};
};

}  // namespace QelCommon
