#include "common/ThreadPool.h"

#include "common/OverflowQueue.h"
#include "common/UnhandledException.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

namespace QelCommon {

namespace {

constexpr int kExtraIdleLifeSec = 60;
constexpr std::size_t kRingCells = 1 << 16;
// Sleeping workers wait on one semaphore. A poster wakes a sleeper only when
// no wake-up is already pending, and a woken worker that sees more work
// wakes the next, so short items cost no lock and few wake-ups.
struct PoolState {
    OverflowQueue<ThreadPool::Item> queue{kRingCells};
    std::atomic<std::size_t> threads{0};
    std::atomic<std::size_t> idle{0};
    std::atomic<std::size_t> maxThreads{ThreadPool::kDefaultMaxThreads};
    std::atomic<std::size_t> queueLimit{ThreadPool::kDefaultQueueLimit};
    sem_t wake{};

    PoolState() { ::sem_init(&wake, 0, 0); }
};

// Never destroyed: detached workers may still wait on it while the process
// exits.
PoolState& State()
{
    static PoolState* const state = std::make_unique<PoolState>().release();
    return *state;
}

void WakeOne(PoolState& s)
{
    int pending = 0;
    if (::sem_getvalue(&s.wake, &pending) == 0 && pending > 0)
        return;  // a worker is already on its way and will pass the work on
    ::sem_post(&s.wake);
}

void WorkerLoop(PoolState& s);

// A place below the maximum is taken before the thread starts, so posters
// growing the pool at the same time never pass it together.
void StartWorker(PoolState& s)
{
    std::size_t count = s.threads.load();
    do {
        if (count >= s.maxThreads.load())
            return;
    } while (!s.threads.compare_exchange_weak(count, count + 1));
    try {
        std::thread([&s] { UnhandledException::Guard([&s] { WorkerLoop(s); }); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the item waits for a running worker or
        // for the next attempt to grow.
        s.threads.fetch_sub(1);
    }
}

// A new worker only when items wait and every worker is busy running one:
// an item that blocks never holds up the ones queued behind it.
void GrowIfStarved(PoolState& s)
{
    if (s.idle.load() > 0 || s.queue.Size() == 0)
        return;
    StartWorker(s);
}

// Sleeps until woken; false when an extra worker's idle life ran out.
bool Sleep(PoolState& s)
{
    const bool resident = s.threads.load() <= ThreadPool::kMinThreads;
    timespec deadline{};
    if (!resident) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += kExtraIdleLifeSec;
    }
    for (;;) {
        const int rc = resident ? ::sem_wait(&s.wake) : ::sem_clockwait(&s.wake, CLOCK_MONOTONIC, &deadline);
        if (rc == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void WorkerLoop(PoolState& s)
{
    ThreadPool::Item item;
    for (;;) {
        if (s.queue.TryPop(item)) {
            if (s.queue.Size() > 0) {
                if (s.idle.load() > 0)
                    WakeOne(s);
                else
                    GrowIfStarved(s);
            }
            UnhandledException::Guard(item);
            item.Reset();
            continue;
        }
        s.idle.fetch_add(1);
        // An item queued before this worker counted as idle woke no one:
        // look again before sleeping.
        if (s.queue.Size() > 0) {
            s.idle.fetch_sub(1);
            continue;
        }
        const bool woken = Sleep(s);
        s.idle.fetch_sub(1);
        if (!woken && s.queue.Size() == 0) {
            std::size_t count = s.threads.load();
            while (count > ThreadPool::kMinThreads && !s.threads.compare_exchange_weak(count, count - 1)) {
            }
            if (count > ThreadPool::kMinThreads)
                return;
        }
    }
}

bool Enqueue(ThreadPool::Item&& item, bool mayRefuse)
{
    PoolState& s = State();
    if (mayRefuse && s.queue.Size() >= s.queueLimit.load())
        return false;
    s.queue.Push(std::move(item));
    if (s.idle.load() > 0)
        WakeOne(s);
    else
        GrowIfStarved(s);
    return true;
}

}  // namespace

bool ThreadPool::TryQueue(Item&& item) { return Enqueue(std::move(item), true); }

void ThreadPool::Post(Item item) { Enqueue(std::move(item), false); }

std::size_t ThreadPool::QueueLength() { return State().queue.Size(); }

std::size_t ThreadPool::ThreadCount() { return State().threads.load(); }

std::size_t ThreadPool::SetQueueLimit(std::size_t limit) { return State().queueLimit.exchange(limit); }

std::size_t ThreadPool::SetMaxThreads(std::size_t maxThreads)
{
    return State().maxThreads.exchange(std::max(maxThreads, kMinThreads));
}

}  // namespace QelCommon
