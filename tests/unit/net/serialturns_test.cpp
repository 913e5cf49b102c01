#include "net/SerialTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace QelNetEngine;
using namespace std::chrono_literals;

namespace {

// Counts the tasks that ran and the most that ever ran at once.
struct Tally {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> ran{0};

    void Task()
    {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ran.fetch_add(1);
        inside.fetch_sub(1);
    }
};

}  // namespace

TEST(SerialTurns, CallersLeaveTheirTaskToTheRunningThreadAndReturnAtOnce)
{
    SerialTurns turns;
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    std::promise<void> holding;
    std::vector<int> order;
    std::mutex orderLock;

    // The first task holds the turn until the gate opens.
    bool holderOwn = false;
    std::thread holder([&] {
        turns.Run([&](bool inOwnRun) {
            holderOwn = inOwnRun;
            holding.set_value();
            gate.wait_for(10s);
        });
    });
    ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);

    std::vector<std::future<void>> callers;
    for (int i = 0; i < 8; ++i) {
        // One after another, so their order in the queue is known.
        callers.push_back(std::async(std::launch::async, [&, i] {
            turns.Run([&, i](bool inOwnRun) {
                std::lock_guard lock(orderLock);
                order.push_back(inOwnRun ? -1 : i);
            });
        }));
        ASSERT_EQ(callers.back().wait_for(10s), std::future_status::ready) << "caller " << i << " waited for the turn";
    }
    EXPECT_EQ(turns.Waiting(), 8u);
    EXPECT_TRUE(order.empty());

    opened.set_value();
    holder.join();
    EXPECT_EQ(turns.Waiting(), 0u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "the holder ran the queued tasks in order";
    EXPECT_TRUE(holderOwn) << "the holder's own task ran inside its own call";
}

TEST(SerialTurns, UnderContentionEveryTaskRunsOnceAndAlone)
{
    SerialTurns turns;
    Tally tally;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // A task told it runs inside its own call must run before that call
    // returns, even when its thread later runs turns for others.
    std::atomic<int> ownAfterReturn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                auto returned = std::make_shared<std::atomic<bool>>(false);
                turns.Run([&, returned](bool inOwnRun) {
                    if (inOwnRun && returned->load())
                        ownAfterReturn.fetch_add(1);
                    tally.Task();
                });
                returned->store(true);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ownAfterReturn.load(), 0);
    // Once every caller has returned, no task may be left behind.
    EXPECT_EQ(tally.ran.load(), kThreads * kPerThread);
    EXPECT_EQ(turns.Waiting(), 0u);
    EXPECT_EQ(tally.most.load(), 1);
}
