// Values reported from other threads; tests wait for them with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace TestSupport {

// Gathers values under one mutex so that a test can block until enough have come. Add stores and
// notifies while holding the lock; nothing is removed, so WaitFor counts from construction, and
// Snapshot copies, leaving its result unaffected by later additions.
template <class T>
class Recorder {
public:
    void Add(T value)
    {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    std::vector<T> Snapshot()
    {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

}  // namespace TestSupport
