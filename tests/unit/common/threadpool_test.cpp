/*
 * Drives the process-wide thread pool through its static calls. Items report through atomic
 * counters held by shared_ptr, so an item that runs late still finds its counter alive after a
 * failed test has returned. The tests poll those counters with WaitFor. Limits and the exception
 * handler are global, so a test that changes them puts them back at its end.
 */
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using QelCommon::ThreadPool;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s)
{
    // The steady clock keeps the limit right when the system time is changed.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(ThreadPool, EveryItemFromManyThreadsRunsExactlyOnce)
{
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 1250;
    // One counter per item, 10000 in all. The vector gets its full size at once because atomics
    // can't be moved when it grows.
    auto runs = std::make_shared<std::vector<std::atomic<int>>>(kProducers * kPerProducer);
    auto done = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<int>>(0);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([=] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Gives each producer its own range: producer 2 with i = 5 gets 2 * 1250 + 5 =
                // 2505.
                int index = p * kPerProducer + i;
                ThreadPool::Item item = [runs, done, index] {
                    (*runs)[index].fetch_add(1);
                    done->fetch_add(1);
                };
                // Far below the queue limit TryQueue must take every item,
                // even while workers empty the queue under it.
                if (i % 2 == 0)
                    ThreadPool::Post(std::move(item));
                else if (!ThreadPool::TryQueue(std::move(item)))
                    refused->fetch_add(1);
            }
        });
    for (auto& t : producers)
        t.join();

    // Checked first, because a refused item never runs and the wait below would then use up its
    // whole time limit.
    ASSERT_EQ(refused->load(), 0);
    ASSERT_TRUE(WaitFor([&] { return done->load() == kProducers * kPerProducer; }));
    std::this_thread::sleep_for(20ms);  // a duplicate run would show up now
    for (int i = 0; i < kProducers * kPerProducer; ++i)
        ASSERT_EQ((*runs)[i].load(), 1) << i;
    EXPECT_GE(ThreadPool::ThreadCount(), 1u);
    EXPECT_LE(ThreadPool::ThreadCount(), ThreadPool::kDefaultMaxThreads);
}

TEST(ThreadPool, TryQueueRefusesPastTheLimitWhilePostStillTakes)
{
    constexpr std::size_t kLimit = 8;
    std::size_t oldMax = ThreadPool::SetMaxThreads(ThreadPool::kMinThreads);
    std::size_t oldLimit = ThreadPool::SetQueueLimit(kLimit);

    // Occupy every worker the pool may have.
    std::size_t blockers = std::max(ThreadPool::ThreadCount(), ThreadPool::kMinThreads);
    // Every blocker spins on this flag, which keeps the workers busy until the test lets them go.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < blockers; ++i)
        ThreadPool::Post([release, running] {
            running->fetch_add(1);
            while (!release->load())
                std::this_thread::sleep_for(1ms);
        });
    // All blockers must have started: one still in the queue would take a place there and spoil
    // the counts below.
    ASSERT_TRUE(WaitFor([&] { return running->load() == blockers; }));

    auto ran = std::make_shared<std::atomic<int>>(0);
    auto count = [ran] { ran->fetch_add(1); };
    for (std::size_t i = 0; i < kLimit; ++i)
        EXPECT_TRUE(ThreadPool::TryQueue(count)) << i;
    // The item has a name so that it can be looked at after the call. std::move alone moves
    // nothing; TryQueue must leave the item whole when it refuses.
    ThreadPool::Item refusedItem = count;
    EXPECT_FALSE(ThreadPool::TryQueue(std::move(refusedItem)));
    EXPECT_TRUE(refusedItem) << "a refused item stays with the caller";
    EXPECT_EQ(ThreadPool::QueueLength(), kLimit);
    ThreadPool::Post(count);  // never refused
    EXPECT_EQ(ThreadPool::QueueLength(), kLimit + 1);

    release->store(true);
    // Eight queued items and the posted one make 9. The refused item must not be among them, and
    // the next accepted one brings the count to 10.
    ASSERT_TRUE(WaitFor([&] { return ran->load() == static_cast<int>(kLimit + 1); }));
    EXPECT_TRUE(ThreadPool::TryQueue(count));
    ASSERT_TRUE(WaitFor([&] { return ran->load() == static_cast<int>(kLimit + 2); }));

    ThreadPool::SetQueueLimit(oldLimit);
    ThreadPool::SetMaxThreads(oldMax);
}

TEST(ThreadPool, ThrowingItemReachesTheHandlerAndTheWorkerGoesOn)
{
    auto reported = std::make_shared<std::atomic<int>>(0);
    // Counts only exceptions reported without termination whose text is "boom", so another failure
    // can't pass for the expected one.
    QelCommon::UnhandledException::SetHandler([reported](std::exception_ptr e, bool terminating) {
        if (!terminating && std::string(QelCommon::UnhandledException::Describe(e)) == "boom")
            reported->fetch_add(1);
    });
    for (int i = 0; i < 3; ++i)
        ThreadPool::Post([] { throw std::runtime_error("boom"); });
    // These items come after the throwing ones, so they complete only if the pool still has
    // working threads.
    auto after = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 100; ++i)
        ThreadPool::Post([after] { after->fetch_add(1); });
    EXPECT_TRUE(WaitFor([&] { return reported->load() == 3 && after->load() == 100; }));
    // Drops the handler together with its counter, so later tests don't report into it.
    QelCommon::UnhandledException::SetHandler(nullptr);
}
