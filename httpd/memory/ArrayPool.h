// A pool of equal-sized byte arrays shared by every thread. Each thread
// keeps its own free list, so a thread that gives back what it took never
// contends with another; a thread whose list is empty steals from the
// others. When too many arrays lie idle, one thread at a time trims two
// thirds of them.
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

    explicit ArrayPool(int32_t arraySize);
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

private:
    struct ThreadList;

    ThreadList* OwnList() const noexcept;
    ThreadList& OwnOrNewList();
    bool TakeFrom(ThreadList& list, Array& array) const;
    bool Steal(const ThreadList* except, Array& array) const;
    void Trim(ThreadList& own);

    const int32_t arraySize_;
    const uint64_t id_;
    // Lists are published on a singly linked chain read without a lock;
    // they are never unlinked while the pool lives.
    std::atomic<ThreadList*> head_{nullptr};
    std::mutex ownersLock_;
    std::vector<std::shared_ptr<ThreadList>> owners_;
    std::atomic<int32_t> trimFlag_{0};
};

}  // namespace QelHttpd
