// A pool of equal-sized byte arrays shared by every thread. Each thread
// keeps its own free list, so a thread that gives back what it took never
// contends with another; a thread whose list is empty steals from the
// others. When too many arrays lie idle, one thread at a time trims two
// thirds of them; and once the pool has not run short for a minute, the
// idle trim (run now and then by the owner) drops idle arrays down to a
// small floor, so a past load does not stay in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace QelHttpd {

class ArrayPool {
public:
    using Array = std::vector<uint8_t>;

    // More idle arrays than this start a trim.
    static constexpr int64_t TrimAbove = 4095;
    // What the idle trim keeps, and how long the pool must not have run
    // short (lent a new array) before it acts.
    static constexpr int64_t IdleFloor = 64;
    static constexpr int64_t IdleTrimAfterMs = 60000;

    // Monotonic milliseconds; tests give their own.
    using Clock = int64_t (*)();
    static int64_t SteadyMs() noexcept;

    explicit ArrayPool(int32_t arraySize, Clock clock = &SteadyMs);
    ArrayPool(const ArrayPool&) = delete;
    ArrayPool& operator=(const ArrayPool&) = delete;
    ~ArrayPool();

    int32_t ArraySize() const noexcept { return arraySize_; }

    // An idle array (own list first, then stolen), else a new zero-filled
    // one. A reused array keeps its old contents.
    Array Take();
    // False when the array is empty or not of this pool's size; it is then
    // simply dropped.
    bool Give(Array array);
    // Arrays idle in all lists; may lag behind changes in progress.
    int64_t IdleCount() const noexcept;
    // Drops idle arrays down to IdleFloor when the pool has not run short
    // for IdleTrimAfterMs and no other trim runs; how many it dropped.
    int64_t TrimIdle();

private:
    struct ThreadList;

    ThreadList* OwnList() const noexcept;
    ThreadList& OwnOrNewList();
    bool TakeFrom(ThreadList& list, Array& array) const;
    bool Steal(const ThreadList* except, Array& array) const;
    void Trim(ThreadList& own);
    bool TakeTrimFlag() noexcept;

    const int32_t arraySize_;
    const uint64_t id_;
    // Lists are published on a singly linked chain read without a lock;
    // they are never unlinked while the pool lives.
    std::atomic<ThreadList*> head_{nullptr};
    std::mutex ownersLock_;
    std::vector<std::shared_ptr<ThreadList>> owners_;
    std::atomic<int32_t> trimFlag_{0};
    const Clock clock_;
    // When Take last had to make a new array.
    std::atomic<int64_t> lastShortMs_;
};

}  // namespace QelHttpd
