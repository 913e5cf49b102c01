/*
 * Runs the worker pool through private pools of chosen sizes and, in one test, through its static
 * entry point. Items report back through promises and atomic counters, and a Gate can park a
 * worker so that the backlog behind it is predictable. The items capture the test's locals by
 * reference, so a test has to see its items finish before it returns. Waits for results have a
 * time limit, so a lost item shows up as a failure and not as a hang.
 */
#include "net/WorkThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace QelNetEngine;
using namespace std::chrono_literals;

namespace {

// A gate pool items wait on until the test opens it.
class Gate {
public:
    void Open()
    {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_);
        // The predicate lets an Open() that came before the wait count, and it absorbs spurious
        // wake-ups. After 10 s the call returns even with the gate still shut, and the caller is
        // not told.
        cv_.wait_for(lock, 10s, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_. It goes from false to true and never back, so one Open() releases present and
    // later waiters alike.
    bool open_ = false;
};

// Polls pred every 5 ms. It is tried before the clock is read, so it runs at least once even with
// a zero limit, and once more after the sleep that crosses the deadline.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(WorkThreadPoolStress, SizeTableFollowsTheProcessorCount)
{
    struct Case {
        int processors, minimum, middle, maximum;
    };
    // The maximum is 64 per processor plus one: 64 x 4 + 1 = 257. The minimum is one more than the
    // processors for 1 and 4, but only 32 for 64. The middle is 8 x 4 + 2 = 34 for four, while a
    // single processor gets 11, not 10.
    for (const Case c : {Case{1, 2, 11, 65}, Case{4, 5, 34, 257}, Case{64, 32, 514, 4097}}) {
        const auto s = WorkThreadPool::ComputeSizes(c.processors);
        EXPECT_EQ(s.Minimum, c.minimum) << c.processors;
        EXPECT_EQ(s.Middle, c.middle) << c.processors;
        EXPECT_EQ(s.Maximum, c.maximum) << c.processors;
    }
}

TEST(WorkThreadPoolStress, RefusesPastFourTimesTheMaximumAndKeepsTheItem)
{
    auto pool = WorkThreadPool::Pool::Create({1, 1, 1});
    Gate gate;
    std::promise<void> blockerRunning;
    pool->QueueUserWorkItem([&] {
        blockerRunning.set_value();
        gate.Wait();
    });
    // The blocker must have left the queue before the count starts. Were it still waiting, it
    // would take up one of the places and the fifth item below would be refused.
    ASSERT_EQ(blockerRunning.get_future().wait_for(10s), std::future_status::ready);

    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)  // up to 4 x 1 waiting, plus the one that reaches it
        pool->QueueUserWorkItem([&] { ran.fetch_add(1); });
    // Adding 100 sets this item apart: had it run as well, the count would end at 105, not 5.
    WorkThreadPool::Item refused = [&] { ran.fetch_add(100); };
    try {
        pool->QueueUserWorkItem(std::move(refused));
        FAIL() << "expected a refusal";
    } catch (const ThreadPollFullException& e) {
        EXPECT_STREQ(e.what(), "QelNetEngine.WorkThreadPool: Worker thread is full.");
    }
    // std::move is only a cast, so the item is emptied only if the pool takes it over. The pool
    // must therefore decide on the refusal before it moves from its argument.
    EXPECT_TRUE(static_cast<bool>(refused)) << "a refused item stays with the caller";

    gate.Open();
    EXPECT_TRUE(Eventually([&] { return ran.load() == 5; }));
    pool->Shutdown();
    EXPECT_THROW(pool->QueueUserWorkItem([] {}), std::runtime_error);
}

TEST(WorkThreadPoolStress, ItemQueuedFromAPoolThreadRunsInline)
{
    auto pool = WorkThreadPool::Pool::Create(WorkThreadPool::ComputeSizes(2));
    std::promise<bool> result;
    pool->QueueUserWorkItem([&] {
        bool inner = false;
        EXPECT_TRUE(pool->IsPoolThread());
        // The plain bool needs no lock because the inner item runs on this same thread before the
        // call returns. Had it been queued instead, result would receive false.
        pool->QueueUserWorkItem([&] { inner = true; });
        result.set_value(inner);
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_FALSE(pool->IsPoolThread());
    pool->Shutdown();
}

TEST(WorkThreadPoolStress, TenThousandItemsFromEightThreadsRunExactlyOnce)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1250;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::atomic<int> total{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each item its own slot: item 10 of thread 3 gets 3 x 1250 + 10 = 3760.
                const int index = t * kPerThread + i;
                WorkThreadPool::QueueUserWorkItem([&runs, &total, index] {
                    runs[static_cast<size_t>(index)].fetch_add(1);
                    total.fetch_add(1);
                });
            }
        });
    }
    for (auto& p : producers)
        p.join();
    ASSERT_TRUE(Eventually([&] { return total.load() >= kThreads * kPerThread; }, 15s)) << total.load();
    // The wait above ends at 10000 runs; the pause gives a surplus run time to push the total past
    // that. The check per item is still needed, since one lost and one doubled item would leave
    // the total right.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(total.load(), kThreads * kPerThread);
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    EXPECT_GE(WorkThreadPool::Instance().ThreadCount(), 1);
}

TEST(WorkThreadPoolStress, IdleThreadsWakeForItemsQueuedOneByOne)
{
    auto pool = WorkThreadPool::Pool::Create({2, 4, 8});
    // Items spaced so that workers keep going idle in between.
    for (int round = 0; round < 50; ++round) {
        std::promise<void> done;
        pool->QueueUserWorkItem([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(1s), std::future_status::ready) << "round " << round;
        // The pause cycles from 0 to 1200 microseconds (round 8 sleeps 200), so new items meet the
        // workers at different moments of going idle. A missed wake-up shows as a time-out of the
        // 1 s wait above.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
    }
    pool->Shutdown();
}

TEST(WorkThreadPoolStress, ItemsBeyondTheRingSpillOverAndAllRunOnce)
{
    // One worker keeps the backlog waiting, while the large maximum puts the refusal limit at
    // 400000, far above the 6000 items queued here.
    auto pool = WorkThreadPool::Pool::Create({1, 1, 100000});
    Gate gate;
    std::promise<void> blockerRunning;
    pool->QueueUserWorkItem([&] {
        blockerRunning.set_value();
        gate.Wait();
    });
    ASSERT_EQ(blockerRunning.get_future().wait_for(10s), std::future_status::ready);
    constexpr int kItems = 6000;  // more than the lock-free ring holds
    std::vector<std::atomic<int>> runs(kItems);
    std::atomic<int> total{0};
    for (int i = 0; i < kItems; ++i)
        pool->QueueUserWorkItem([&runs, &total, i] {
            runs[static_cast<size_t>(i)].fetch_add(1);
            total.fetch_add(1);
        });
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return total.load() >= kItems; }, 15s)) << total.load();
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "item " << i;
    EXPECT_EQ(pool->QueueLength(), 0u);
    pool->Shutdown();
}
