/*
 * Tests four small utilities on their own: a queue shared between threads, a wheel of 240 time
 * slots, an id sequence that starts again past its limit, and a CRC over whole or partial byte
 * ranges. Only the queue is driven from several threads; the wheel tests depend on the order of
 * Add and GetAndStepNext, as each step moves the current index.
 */
#include "common/CRC16.h"
#include "common/IdGenerator.h"
#include "common/MyQueue.h"
#include "common/TimeWheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

using namespace QelCommon;

TEST(MyQueue, KeepsOrderAndCount)
{
    MyQueue<std::shared_ptr<std::string>> queue;
    // Starts non-null to show that a failed TryDequeue clears the output.
    std::shared_ptr<std::string> out = std::make_shared<std::string>("stale");
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_FALSE(queue.TryDequeue(out));
    EXPECT_EQ(out, nullptr);
    for (const char* s : {"a", "b", "c"})
        queue.Enqueue(std::make_shared<std::string>(s));
    EXPECT_EQ(queue.Count(), 3);
    for (const char* s : {"a", "b", "c"}) {
        ASSERT_TRUE(queue.TryDequeue(out));
        EXPECT_EQ(*out, s);
    }
    EXPECT_FALSE(queue.TryDequeue(out));
    EXPECT_EQ(queue.Count(), 0);
    queue.Enqueue(std::make_shared<std::string>("again"));  // the tail was reset
    ASSERT_TRUE(queue.TryDequeue(out));
    EXPECT_EQ(*out, "again");
}

TEST(MyQueue, TwoProducersOneConsumerLoseNothing)
{
    constexpr int perProducer = 100000;
    MyQueue<int> queue;
    std::vector<uint8_t> seen(2 * perProducer, 0);
    // The bases 0 and 100000 give the producers disjoint ranges, so each value is its own index
    // into seen.
    auto produce = [&](int base) {
        for (int i = 0; i < perProducer; ++i)
            queue.Enqueue(base + i);
    };
    std::thread first(produce, 0), second(produce, perProducer);
    int received = 0;
    // Ends the loop if an item is lost, when received would never reach the total.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (received < 2 * perProducer && std::chrono::steady_clock::now() < deadline) {
        int value = -1;
        if (queue.TryDequeue(value)) {
            ASSERT_GE(value, 0);
            ASSERT_LT(value, 2 * perProducer);
            ++seen[value];
            ++received;
        }
    }
    first.join();
    second.join();
    EXPECT_EQ(received, 2 * perProducer);
    // The total alone would miss one value lost and another delivered twice; here each must have
    // come exactly once.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2 * perProducer);
    EXPECT_EQ(queue.Count(), 0);
}

// The check is the destructor at the end of the scope: freeing a million linked nodes by recursion
// could exhaust the stack.
TEST(MyQueue, LongQueueIsFreedWithoutRecursion)
{
    MyQueue<int> queue;
    for (int i = 0; i < 1000000; ++i)
        queue.Enqueue(i);
}

// Steps are held to 1 through 239, so 0 and -7 act as 1 and 500 as 239. A full 240 would land on
// the current slot.
TEST(TimeWheel, StepsAreClampedAndWrapAround)
{
    TimeWheel<int> wheel;
    EXPECT_EQ(wheel.Add(1, 0), 1);
    EXPECT_EQ(wheel.Add(2, -7), 1);
    EXPECT_EQ(wheel.Add(3, 500), 239);
    EXPECT_EQ(wheel.Add(4, 239), 239);
    for (int i = 0; i < 239; ++i)
        wheel.GetAndStepNext();
    EXPECT_EQ(wheel.CurrentIndex(), 239);
    // Index 239 plus 2 steps is 241, which wraps to slot 1.
    EXPECT_EQ(wheel.Add(5, 2), 1);
    // The current slot is emptied first, in insertion order, and only then does the index move on
    // to 0.
    EXPECT_EQ(wheel.GetAndStepNext(), (std::vector<int>{3, 4}));
    EXPECT_EQ(wheel.CurrentIndex(), 0);
}

TEST(TimeWheel, ItemsComeOutAfterTheirStepsAndCanBeRemoved)
{
    TimeWheel<std::string> wheel;
    int slot = wheel.Add("x", 3);
    wheel.Add("y", 3);
    wheel.Add("x", 3);
    // Slots 240 and -1 lie just outside the wheel and are ignored.
    wheel.Remove(240, "x");
    wheel.Remove(-1, "x");
    wheel.Remove(slot, "x");  // the first occurrence only
    wheel.Remove(slot, "absent");
    // These ticks return slots 0, 1 and 2; the fourth call returns slot 3, where "x" now follows
    // "y".
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_TRUE(wheel.GetAndStepNext().empty()) << tick;
    EXPECT_EQ(wheel.GetAndStepNext(), (std::vector<std::string>{"y", "x"}));
    EXPECT_TRUE(wheel.GetAndStepNext().empty());
}

TEST(TimeWheel, EmptyWheelTurnsFullCircle)
{
    TimeWheel<int> wheel;
    for (int i = 0; i < 240; ++i)
        EXPECT_TRUE(wheel.GetAndStepNext().empty());
    EXPECT_EQ(wheel.CurrentIndex(), 0);
}

// Holds only if nothing earlier in the same process took an id from the shared generator.
TEST(IdGenerator, FirstIdOfTheProcessIsNine)
{
    EXPECT_EQ(IdGenerator::AllocId(), 9);
    EXPECT_EQ(IdGenerator::AllocId(), 10);
}

TEST(IdGenerator, StartsAgainAfterTheLimit)
{
    IdSequence ids(IdSequence::Limit - 1);
    EXPECT_EQ(ids.AllocId(), IdSequence::Limit);
    // One past Limit is still handed out; the call after it goes back to 9.
    EXPECT_EQ(ids.AllocId(), IdSequence::Limit + 1);
    EXPECT_EQ(ids.AllocId(), 9);
}

TEST(CRC16, CheckValueAndSlices)
{
    std::string_view check = "123456789";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
    EXPECT_EQ(CRC16::Parse(bytes), 0x31C3);
    EXPECT_EQ(CRC16::Parse({}), 0);
    EXPECT_EQ(CRC16::Parse(std::span<const uint8_t>()), 0);
    std::string padded = "xx123456789yy";
    std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(padded.data()), padded.size());
    // Offset 2 skips "xx" and length 9 stops before "yy".
    EXPECT_EQ(CRC16::Parse(all, 2, 9), 0x31C3);
    // An offset equal to the size is valid when the length is zero.
    EXPECT_EQ(CRC16::Parse(all, all.size(), 0), 0);
    // 5 + 9 is 14, one more than the 13 bytes present.
    EXPECT_THROW(CRC16::Parse(all, 5, 9), std::out_of_range);
    // 1 plus the largest size_t wraps to 0, so a range check that simply added the two would let
    // this through; the next case wraps to 1.
    EXPECT_THROW(CRC16::Parse(all, 1, std::numeric_limits<size_t>::max()), std::out_of_range);
    EXPECT_THROW(CRC16::Parse(all, std::numeric_limits<size_t>::max(), 2), std::out_of_range);
}
