/*
 * Lends byte arrays of one size and keeps the returned ones in a list per thread, found through a
 * thread-local table. Taking tries the caller's own list, then the others along a lock-free chain,
 * and allocates only when all look empty. Giving puts the array on the caller's list and may start
 * a trim. Each list has its own lock, and one flag lets a single trim run at a time. Arrays leave
 * the lists under a lock but are freed after it is released.
 */
#include "httpd/memory/ArrayPool.h"

#include "common/FastLock.h"

#include <chrono>
#include <utility>

namespace QelHttpd {

// The count changes only under the lock but is read without it, so that empty lists can be skipped
// and totals taken cheaply; the vector itself may be touched only under the lock.
struct ArrayPool::ThreadList {
    QelCommon::FastLock lock;
    std::vector<Array> arrays;
    std::atomic<int64_t> count{0};
    // Held by a live thread; a list whose thread ended is handed to the next
    // new thread, so thread churn never grows the chain.
    std::atomic<bool> owned{true};
    ThreadList* next = nullptr;
};

namespace {

// Ids are not reused, so an entry a thread still holds for a destroyed pool cannot match a later
// pool, even one at the same address.
std::atomic<uint64_t> nextPoolId{1};

// Releases the trim flag however a trim ends.
struct FlagRelease {
    std::atomic<int32_t>& flag;
    ~FlagRelease() { flag.store(0, std::memory_order_release); }
};

// The calling thread's lists, one per pool it has given arrays to. Shared
// ownership: a thread may end after a pool, or a pool after a thread.
class ThreadLists {
public:
    struct Entry {
        uint64_t poolId;
        std::shared_ptr<void> list;
        // Points into the list that the shared pointer beside it keeps alive.
        std::atomic<bool>* owned;
    };

    // Only ownership is given up at thread end. The arrays stay in the list, where other threads
    // can steal them and the next owner finds them.
    ~ThreadLists()
    {
        for (auto& entry : entries_)
            entry.owned->store(false, std::memory_order_release);
    }

    void* Find(uint64_t poolId) const noexcept
    {
        for (const auto& entry : entries_)
            if (entry.poolId == poolId)
                return entry.list.get();
        return nullptr;
    }

    void Add(Entry entry) { entries_.push_back(std::move(entry)); }

private:
    std::vector<Entry> entries_;
};

thread_local ThreadLists threadLists;

}  // namespace

int64_t ArrayPool::SteadyMs() noexcept
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The start counts as a shortage, so the idle trim waits a full IdleTrimAfterMs after
// construction.
ArrayPool::ArrayPool(int32_t arraySize, Clock clock)
    : arraySize_(arraySize), id_(nextPoolId.fetch_add(1, std::memory_order_relaxed)), clock_(clock),
      lastShortMs_(clock())
{
}

ArrayPool::~ArrayPool()
{
    // Threads may still hold their lists; the arrays go now.
    std::lock_guard guard(ownersLock_);
    for (auto& list : owners_) {
        std::lock_guard listGuard(list->lock);
        list->arrays.clear();
        list->count.store(0, std::memory_order_relaxed);
    }
}

ArrayPool::ThreadList* ArrayPool::OwnList() const noexcept
{
    return static_cast<ThreadList*>(threadLists.Find(id_));
}

ArrayPool::ThreadList& ArrayPool::OwnOrNewList()
{
    if (ThreadList* own = OwnList())
        return *own;
    std::shared_ptr<ThreadList> list;
    {
        std::lock_guard guard(ownersLock_);
        for (auto& candidate : owners_) {
            bool expected = false;
            // The exchange is needed although the owners lock is held, because an ending thread
            // clears the flag without that lock.
            if (candidate->owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                list = candidate;
                break;
            }
        }
        if (!list) {
            list = std::make_shared<ThreadList>();
            owners_.push_back(list);
            // The link is set before the release store makes the list visible; a reader that loads
            // the head with acquire then sees a complete node.
            list->next = head_.load(std::memory_order_relaxed);
            head_.store(list.get(), std::memory_order_release);
        }
    }
    threadLists.Add({id_, list, &list->owned});
    return *list;
}

bool ArrayPool::TakeFrom(ThreadList& list, Array& array) const
{
    // A stale zero costs at most a missed array, and a stale non-zero is caught by the check under
    // the lock.
    if (list.count.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard guard(list.lock);
    if (list.arrays.empty())
        return false;
    array = std::move(list.arrays.back());
    list.arrays.pop_back();
    list.count.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool ArrayPool::Steal(const ThreadList* except, Array& array) const
{
    for (ThreadList* list = head_.load(std::memory_order_acquire); list; list = list->next)
        if (list != except && TakeFrom(*list, array))
            return true;
    return false;
}

ArrayPool::Array ArrayPool::Take()
{
    Array array;
    // Null for a thread that has not given to this pool yet; taking alone creates no list, and the
    // steal then leaves no list out.
    ThreadList* own = OwnList();
    if (own && TakeFrom(*own, array))
        return array;
    if (Steal(own, array))
        return array;
    lastShortMs_.store(clock_(), std::memory_order_relaxed);
    return Array(static_cast<size_t>(arraySize_));
}

bool ArrayPool::Give(Array array)
{
    if (array.empty() || array.size() != static_cast<size_t>(arraySize_))
        return false;
    ThreadList& own = OwnOrNewList();
    {
        std::lock_guard guard(own.lock);
        own.arrays.push_back(std::move(array));
        own.count.fetch_add(1, std::memory_order_relaxed);
    }
    // When another thread is trimming, this one goes on without waiting.
    if (TakeTrimFlag()) {
        FlagRelease release{trimFlag_};
        Trim(own);
    }
    return true;
}

bool ArrayPool::TakeTrimFlag() noexcept
{
    int32_t expected = 0;
    return trimFlag_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

int64_t ArrayPool::IdleCount() const noexcept
{
    int64_t total = 0;
    for (ThreadList* list = head_.load(std::memory_order_acquire); list; list = list->next)
        total += list->count.load(std::memory_order_relaxed);
    return total;
}

void ArrayPool::Trim(ThreadList& own)
{
    int64_t idle = IdleCount();
    if (idle <= TrimAbove)
        return;
    // With 4096 idle arrays, the first count above the bound, 2730 are dropped and 1366 stay.
    int64_t toDrop = (2 * idle) / 3;
    std::vector<Array> dropped;
    // Reserved up front so that no push below has to allocate while a list lock is held.
    dropped.reserve(static_cast<size_t>(toDrop));
    {
        std::lock_guard guard(own.lock);
        while (toDrop > 0 && !own.arrays.empty()) {
            dropped.push_back(std::move(own.arrays.back()));
            own.arrays.pop_back();
            own.count.fetch_sub(1, std::memory_order_relaxed);
            --toDrop;
        }
    }
    Array array;
    // The own lock is released by now, and Steal holds one list lock at a time, so two list locks
    // are never nested here.
    while (toDrop > 0 && Steal(&own, array)) {
        dropped.push_back(std::move(array));
        --toDrop;
    }
    // The arrays are freed here, outside every list lock.
}

int64_t ArrayPool::TrimIdle()
{
    // The flag is tried last, so that returning early on either of the other conditions leaves no
    // flag set behind.
    if (clock_() - lastShortMs_.load(std::memory_order_relaxed) < IdleTrimAfterMs || IdleCount() <= IdleFloor ||
        !TakeTrimFlag())
        return 0;
    FlagRelease release{trimFlag_};
    // Counted again now that the flag is held, as another trim may just have finished; with 200
    // idle, 136 are dropped, and at or below the floor the loop does not run.
    int64_t toDrop = IdleCount() - IdleFloor;
    std::vector<Array> dropped;
    for (ThreadList* list = head_.load(std::memory_order_acquire); list && toDrop > 0; list = list->next) {
        std::lock_guard guard(list->lock);
        while (toDrop > 0 && !list->arrays.empty()) {
            dropped.push_back(std::move(list->arrays.back()));
            list->arrays.pop_back();
            list->count.fetch_sub(1, std::memory_order_relaxed);
            --toDrop;
        }
        // A list that grew large keeps no capacity for what it lent.
        if (list->arrays.empty())
            list->arrays.shrink_to_fit();
    }
    // The arrays are freed on return, outside every list lock.
    return static_cast<int64_t>(dropped.size());
}

}  // namespace QelHttpd
