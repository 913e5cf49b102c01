#include "common/ThreadPool.h"

#include "common/UnhandledException.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace QelCommon {

namespace {

using namespace std::chrono_literals;
constexpr auto kExtraIdleLife = 60s;

struct PoolState {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<ThreadPool::Item> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t maxThreads = ThreadPool::kDefaultMaxThreads;
    std::size_t queueLimit = ThreadPool::kDefaultQueueLimit;
};

// Never destroyed: detached workers may still wait on it while the process
// exits.
PoolState& State()
{
    static PoolState* const state = std::make_unique<PoolState>().release();
    return *state;
}

void WorkerLoop(PoolState& s)
{
    std::unique_lock lk(s.lock);
    for (;;) {
        while (s.queue.empty()) {
            ++s.idle;
            bool timedOut = false;
            if (s.threads > ThreadPool::kMinThreads)
                timedOut = s.wake.wait_for(lk, kExtraIdleLife) == std::cv_status::timeout;
            else
                s.wake.wait(lk);
            --s.idle;
            if (timedOut && s.queue.empty() && s.threads > ThreadPool::kMinThreads) {
                --s.threads;
                return;
            }
        }
        ThreadPool::Item item = std::move(s.queue.front());
        s.queue.pop_front();
        lk.unlock();
        UnhandledException::Guard(item);
        lk.lock();
    }
}

// Called with the lock held, after the item was queued.
void WakeOrGrow(PoolState& s)
{
    if (s.idle >= s.queue.size() || s.threads >= s.maxThreads) {
        s.wake.notify_one();
        return;
    }
    try {
        std::thread([&s] { UnhandledException::Guard([&s] { WorkerLoop(s); }); }).detach();
        ++s.threads;
    } catch (const std::system_error&) {
        // No thread to be had now: the item waits for a running worker or
        // for the next item's attempt to grow.
        s.wake.notify_one();
    }
}

bool Enqueue(ThreadPool::Item item, bool mayRefuse)
{
    PoolState& s = State();
    std::lock_guard lk(s.lock);
    if (mayRefuse && s.queue.size() >= s.queueLimit)
        return false;
    s.queue.push_back(std::move(item));
    WakeOrGrow(s);
    return true;
}

}  // namespace

bool ThreadPool::TryQueue(Item item) { return Enqueue(std::move(item), true); }

void ThreadPool::Post(Item item) { Enqueue(std::move(item), false); }

std::size_t ThreadPool::QueueLength()
{
    PoolState& s = State();
    std::lock_guard lk(s.lock);
    return s.queue.size();
}

std::size_t ThreadPool::ThreadCount()
{
    PoolState& s = State();
    std::lock_guard lk(s.lock);
    return s.threads;
}

std::size_t ThreadPool::SetQueueLimit(std::size_t limit)
{
    PoolState& s = State();
    std::lock_guard lk(s.lock);
    return std::exchange(s.queueLimit, limit);
}

std::size_t ThreadPool::SetMaxThreads(std::size_t maxThreads)
{
    PoolState& s = State();
    std::lock_guard lk(s.lock);
    return std::exchange(s.maxThreads, std::max(maxThreads, kMinThreads));
}

}  // namespace QelCommon
