#include "net/TurnLanes.h"

#include "common/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

    void Enter()
    {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void Leave()
    {
        ran.fetch_add(1);
        inside.fetch_sub(1);
    }
};

// Starts lanes on the general pool and counts them.
struct Spawned {
    std::atomic<int> count{0};

    TurnLanes::Spawn Spawner()
    {
        return [this](TurnLanes::Task lane) {
            count.fetch_add(1);
            QelCommon::ThreadPool::Post(std::move(lane));
        };
    }
};

// The thread a test's Queue calls run on; a task that sees it ran inside
// the call.
thread_local bool t_queueing = false;

// Waits (bounded) until cond holds.
template <class Cond>
bool Eventually(Cond cond)
{
    for (int i = 0; i < 1000 && !cond(); ++i)
        std::this_thread::sleep_for(10ms);
    return cond();
}

}  // namespace

// Every lane runs at once; tasks queued beyond the lanes wait without a
// thread of their own and run, in order, as lanes come free. No task ever
// runs inside the call that queued it.
TEST(TurnLanes, LanesRunAtOnceAndTheRestWaitWithoutAThread)
{
    for (const std::size_t lanes : {1u, 4u}) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        Spawned spawned;
        TurnLanes turns(lanes, spawned.Spawner());
        Tally tally;
        std::promise<void> opened;
        std::shared_future<void> gate = opened.get_future().share();
        std::mutex orderLock;
        std::vector<int> order;
        std::atomic<int> inCall{0};

        t_queueing = true;
        for (std::size_t h = 0; h < lanes; ++h)
            turns.Queue([&] {
                if (t_queueing)
                    inCall.fetch_add(1);
                tally.Enter();
                gate.wait_for(10s);
                tally.Leave();
            });
        ASSERT_TRUE(Eventually([&] { return tally.inside.load() == static_cast<int>(lanes); }))
            << "every lane's task runs at the same time";
        for (int i = 0; i < 8; ++i)
            turns.Queue([&, i] {
                if (t_queueing)
                    inCall.fetch_add(1);
                tally.Enter();
                {
                    std::lock_guard lock(orderLock);
                    order.push_back(i);
                }
                tally.Leave();
            });
        t_queueing = false;
        EXPECT_EQ(turns.Waiting(), 8u);
        EXPECT_EQ(turns.Busy(), lanes);
        EXPECT_EQ(spawned.count.load(), static_cast<int>(lanes)) << "a waiting task holds no thread";

        opened.set_value();
        ASSERT_TRUE(Eventually([&] { return tally.ran.load() == static_cast<int>(lanes) + 8; }));
        ASSERT_TRUE(Eventually([&] { return turns.Busy() == 0; })) << "every lane is given back";
        EXPECT_EQ(turns.Waiting(), 0u);
        EXPECT_EQ(inCall.load(), 0);
        EXPECT_LE(tally.most.load(), static_cast<int>(lanes));
        EXPECT_EQ(spawned.count.load(), static_cast<int>(lanes)) << "a lane runs the queue until it is empty";
        std::lock_guard lock(orderLock);
        ASSERT_EQ(order.size(), 8u);
        if (lanes == 1) {
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "one lane runs the queue in order";
        }
    }
}

TEST(TurnLanes, UnderContentionEveryTaskRunsOnceWithinTheLanes)
{
    for (const std::size_t lanes : {1u, 3u}) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        Spawned spawned;
        TurnLanes turns(lanes, spawned.Spawner());
        Tally tally;
        constexpr int kThreads = 8;
        constexpr int kPerThread = 5000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i)
                    turns.Queue([&] {
                        tally.Enter();
                        tally.Leave();
                    });
            });
        for (auto& thread : threads)
            thread.join();
        // Nothing may be left behind once the callers are done.
        EXPECT_TRUE(Eventually([&] { return tally.ran.load() == kThreads * kPerThread; }))
            << tally.ran.load() << " ran";
        EXPECT_TRUE(Eventually([&] { return turns.Busy() == 0; }));
        EXPECT_EQ(turns.Waiting(), 0u);
        EXPECT_LE(tally.most.load(), static_cast<int>(lanes));
    }
}

// A task that throws reaches the program's handler; its lane goes on with
// the next.
TEST(TurnLanes, ATaskThatThrowsLeavesTheLaneRunning)
{
    Spawned spawned;
    TurnLanes turns(1, spawned.Spawner());
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    std::atomic<int> ran{0};
    turns.Queue([&] { gate.wait_for(10s); });
    turns.Queue([] { throw std::runtime_error("a step failed"); });
    turns.Queue([&] { ran.fetch_add(1); });
    opened.set_value();
    EXPECT_TRUE(Eventually([&] { return ran.load() == 1 && turns.Busy() == 0; }));
    EXPECT_EQ(spawned.count.load(), 1);
}

// A caller that may run the task itself runs it inside the call while a
// lane is free; with every lane taken it only queues it. Tasks queued while
// the caller's own task runs go on in a lane started for them: the call
// returns once its own task is done.
TEST(TurnLanes, RunHereTakesAFreeLaneAndLeavesTheQueueToAnother)
{
    Spawned spawned;
    TurnLanes turns(2, spawned.Spawner());
    const auto caller = std::this_thread::get_id();

    std::thread::id ranOn;
    turns.RunHereOrQueue([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, caller) << "a free lane: the task runs inside the call";
    EXPECT_EQ(turns.Busy(), 0u) << "and its lane is given back";
    EXPECT_EQ(spawned.count.load(), 0);

    // Both lanes taken: queued, run later by a taken lane, never here.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; ++i)
        turns.Queue([&] {
            holding.fetch_add(1);
            gate.wait_for(10s);
        });
    ASSERT_TRUE(Eventually([&] { return holding.load() == 2; }));
    std::atomic<bool> queuedRan{false};
    std::thread::id queuedOn;
    turns.RunHereOrQueue([&] {
        queuedOn = std::this_thread::get_id();
        queuedRan = true;
    });
    EXPECT_FALSE(queuedRan.load()) << "every lane taken: the call only queues";
    EXPECT_EQ(turns.Waiting(), 1u);
    opened.set_value();
    ASSERT_TRUE(Eventually([&] { return queuedRan.load() && turns.Busy() == 0; }));
    EXPECT_NE(queuedOn, caller);
    EXPECT_EQ(spawned.count.load(), 2) << "no lane was started for a queued task while both were taken";

    // A task queued while the caller's own runs: the caller does not run it.
    std::atomic<bool> laterRan{false};
    std::thread::id laterOn;
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    turns.RunHereOrQueue([&] {
        // Fill the other lane, then queue behind it.
        turns.Queue([&] {
            inside.set_value();
            released.wait_for(10s);
        });
        inside.get_future().wait_for(10s);
        turns.Queue([&] {
            laterOn = std::this_thread::get_id();
            laterRan = true;
        });
        release.set_value();
    });
    ASSERT_TRUE(Eventually([&] { return laterRan.load() && turns.Busy() == 0; }));
    EXPECT_NE(laterOn, caller) << "the caller handed the queue on instead of draining it";
    EXPECT_EQ(turns.Waiting(), 0u);
}
