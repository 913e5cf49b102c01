/*
 * Lends byte arrays out of pools and checks that they keep their fixed size, have one owner at a
 * time and are counted once when they come back. Arrays leave an ArrayPool through Take and return
 * through Give, directly or by way of a MemSpan, which gives its array back on Free, on
 * destruction or when another span is moved into it. IdleCount is the yardstick throughout. Tests
 * that build a pool start from zero idle arrays; the first one uses the static request and
 * response pools and so measures against a count read beforehand.
 */
#include "httpd/memory/ArrayPool.h"
#include "httpd/memory/MemSpan.h"
#include "httpd/memory/MemoryPools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using QelHttpd::ArrayPool;
using QelHttpd::MemSpan;
using QelHttpd::ReqMemoryPool;
using QelHttpd::RespMemoryPool;

namespace {

// The span needs the pool's address to give the array back, so the pool must outlive the span.
MemSpan Lend(ArrayPool& pool) { return MemSpan(pool.Take(), &pool); }

}  // namespace

TEST(MemoryPools, SizesPositionsAndRefusedArrays)
{
    struct Case { MemSpan (*alloc)(); bool (*free)(std::vector<uint8_t>); int64_t (*idle)(); int32_t size; } cases[] = {
        {ReqMemoryPool::Alloc, ReqMemoryPool::Free, ReqMemoryPool::IdleCount, 16384},
        {RespMemoryPool::Alloc, RespMemoryPool::Free, RespMemoryPool::IdleCount, 32768},
    };
    for (const auto& c : cases) {
        MemSpan span = c.alloc();
        ASSERT_EQ(span.Memory().size(), static_cast<size_t>(c.size));
        EXPECT_EQ(span.EndIndex(), c.size - 1);
        EXPECT_EQ(span.Position(), 0);
        // The position may equal the size, one past EndIndex: for the request pool 16384 is
        // accepted, while 16385 and -1 throw.
        span.Position(c.size);
        EXPECT_EQ(span.Position(), c.size);
        EXPECT_THROW(span.Position(c.size + 1), std::out_of_range);
        EXPECT_THROW(span.Position(-1), std::out_of_range);

        // The span is still lent here, so it does not move the count. A length one off, or an
        // empty vector, must leave the count as it was.
        int64_t idle = c.idle();
        EXPECT_FALSE(c.free(std::vector<uint8_t>(c.size - 1)));
        EXPECT_FALSE(c.free(std::vector<uint8_t>(c.size + 1)));
        EXPECT_FALSE(c.free({}));
        EXPECT_EQ(c.idle(), idle);
        // The length decides: this array never came from the pool and is accepted all the same.
        EXPECT_TRUE(c.free(std::vector<uint8_t>(c.size)));
        EXPECT_EQ(c.idle(), idle + 1);
    }
}

TEST(MemoryPools, SpanGivesItsArrayBackExactlyOnce)
{
    ArrayPool pool(64);
    {
        MemSpan span = Lend(pool);
        span.Position(10);
        span.Free();
        span.Free();
        EXPECT_EQ(pool.IdleCount(), 1);
        try {
            span.Memory();
            FAIL() << "no error on a released span";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The MemSpan has been released.");
        }
        EXPECT_THROW(span.Position(), std::logic_error);
        // Position 0 is in range on a live span, so the error can only come from the release.
        EXPECT_THROW(span.Position(0), std::logic_error);
    }
    EXPECT_EQ(pool.IdleCount(), 1);  // the destructor did not give it again

    {
        // Takes the one idle array, so the count drops to 0. It is 1 after the assignment below
        // and 2 once the scope has ended.
        MemSpan first = Lend(pool);
        MemSpan moved = std::move(first);
        EXPECT_FALSE(first.IsAlive());
        MemSpan target = Lend(pool);  // a new array: the list is empty
        target = std::move(moved);    // target's own array goes back now
        EXPECT_EQ(pool.IdleCount(), 1);
    }
    EXPECT_EQ(pool.IdleCount(), 2);  // and the moved one at scope end, once

    // Racing releases of one span return its array once.
    for (int round = 0; round < 50; ++round) {
        MemSpan span = Lend(pool);
        // Read while the span is still lent, so just one of the four calls may add to it. An array
        // listed twice could be lent to two owners.
        int64_t before = pool.IdleCount();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&span] { span.Free(); });
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(pool.IdleCount(), before + 1);
    }
}

TEST(MemoryPools, ThreadReusesItsOwnArraysAndStealsWhenEmpty)
{
    ArrayPool pool(64);
    MemSpan span = Lend(pool);
    uint8_t* array = span.Memory().data();
    // This marker shows that a reused array is not cleared, so a borrower must not expect zeros.
    span.Memory()[0] = 0x5a;
    span.Free();

    MemSpan again = Lend(pool);
    EXPECT_EQ(again.Memory().data(), array);
    EXPECT_EQ(again.Memory()[0], 0x5a);  // contents kept
    again.Free();

    // A thread with no list of its own takes the idle array of another.
    uint8_t* stolen = nullptr;
    std::thread([&] {
        MemSpan other = Lend(pool);
        stolen = other.Memory().data();
        other.Free();  // now on this thread's list
    }).join();
    EXPECT_EQ(stolen, array);
    // The other thread has ended, yet the array it left on its list still counts and can be lent
    // again.
    EXPECT_EQ(pool.IdleCount(), 1);

    // Lists are empty: a fresh zero-filled array.
    MemSpan held = Lend(pool);
    MemSpan fresh = Lend(pool);
    EXPECT_NE(fresh.Memory().data(), held.Memory().data());
    for (uint8_t byte : fresh.Memory())
        ASSERT_EQ(byte, 0);
}

TEST(MemoryPools, TrimDropsTwoThirdsWhenMoreThan4095AreIdle)
{
    ArrayPool pool(16);
    // All are taken before any goes back, so 4096 different arrays exist and the count can climb
    // to the limit.
    std::vector<ArrayPool::Array> lent;
    for (int i = 0; i < 4096; ++i)
        lent.push_back(pool.Take());

    // Another thread holds part of the idle arrays, so the trim must steal.
    std::thread([&] {
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(pool.Give(std::move(lent[i])));
    }).join();
    for (int i = 3000; i < 4095; ++i)
        ASSERT_TRUE(pool.Give(std::move(lent[i])));
    EXPECT_EQ(pool.IdleCount(), 4095);

    ASSERT_TRUE(pool.Give(std::move(lent[4095])));
    // Integer division makes the drop 8192 / 3 = 2730. This thread gave only 1096 arrays, so at
    // least 1634 of those dropped come from the other thread's list.
    EXPECT_EQ(pool.IdleCount(), 4096 - (2 * 4096) / 3);
    EXPECT_EQ(pool.IdleCount(), 1366);
}

TEST(MemoryPools, ConcurrentLendingKeepsEveryArrayWithOneOwner)
{
    ArrayPool pool(32);
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool, &clash, t] {
            for (int i = 0; i < 2000; ++i) {
                MemSpan span = Lend(pool);
                auto bytes = span.Memory();
                // Each thread fills its array with its own number; reading back another number
                // would mean that two threads held the same array.
                std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(t));
                for (uint8_t byte : bytes)
                    if (byte != t)
                        clash = true;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(clash);
    // How many arrays were ever needed at once depends on scheduling, so only the lower bound is
    // certain.
    EXPECT_GE(pool.IdleCount(), 1);
}

namespace {

// A plain function carries no state, so the time it reports lives here and a test moves it by
// assignment.
std::atomic<int64_t> fakeNowMs{0};
int64_t FakeClock() { return fakeNowMs.load(); }

}  // namespace

TEST(MemoryPools, IdleTrimDropsToTheFloorOnceThePoolHasNotRunShortForAMinute)
{
    fakeNowMs = 1000;
    ArrayPool pool(16, &FakeClock);
    // The excess of 100 is what the trim must remove. The total has to stay below 4096, or giving
    // the arrays back would already trim.
    constexpr int64_t kLent = ArrayPool::IdleFloor + 100;
    std::vector<ArrayPool::Array> lent;
    for (int64_t i = 0; i < kLent; ++i)
        lent.push_back(pool.Take());  // every one new: the pool ran short at 1000
    // Half idles on another thread's list, so the trim crosses lists.
    std::thread([&] {
        for (int64_t i = 0; i < kLent / 2; ++i)
            ASSERT_TRUE(pool.Give(std::move(lent[static_cast<size_t>(i)])));
    }).join();
    for (int64_t i = kLent / 2; i < kLent; ++i)
        ASSERT_TRUE(pool.Give(std::move(lent[static_cast<size_t>(i)])));
    ASSERT_EQ(pool.IdleCount(), kLent);

    fakeNowMs = 1000 + ArrayPool::IdleTrimAfterMs - 1;
    EXPECT_EQ(pool.TrimIdle(), 0) << "not yet a minute without shortage";
    // Lending from the idle list must not restart the wait; if it did, the trim one millisecond
    // later would drop nothing.
    ASSERT_TRUE(pool.Give(pool.Take()));  // an idle array lent: no shortage
    fakeNowMs = 1000 + ArrayPool::IdleTrimAfterMs;
    EXPECT_EQ(pool.TrimIdle(), 100);
    EXPECT_EQ(pool.IdleCount(), ArrayPool::IdleFloor);
    EXPECT_EQ(pool.TrimIdle(), 0) << "nothing below the floor";

    // A new shortage starts the minute again.
    std::vector<ArrayPool::Array> more;
    // One round more than there are idle arrays: the last Take finds none, which is the shortage,
    // and leaves one array above the floor afterwards.
    for (int64_t i = 0; i <= ArrayPool::IdleFloor; ++i)
        more.push_back(pool.Take());
    for (auto& array : more)
        ASSERT_TRUE(pool.Give(std::move(array)));
    // The clock has not moved since the first trim, so this is also the time of the shortage.
    const int64_t shortAt = fakeNowMs;
    fakeNowMs = shortAt + ArrayPool::IdleTrimAfterMs - 1;
    EXPECT_EQ(pool.TrimIdle(), 0);
    fakeNowMs = shortAt + ArrayPool::IdleTrimAfterMs;
    EXPECT_EQ(pool.TrimIdle(), 1);
    EXPECT_EQ(pool.IdleCount(), ArrayPool::IdleFloor);
}
