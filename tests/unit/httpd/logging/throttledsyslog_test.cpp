// A line that may come once per request is let through at most once a
// period per key, and the next one let through carries the count left out.
#include "httpd/logging/ThrottledSysLog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using QelHttpd::ThrottledSysLog;
using namespace std::chrono_literals;

TEST(ThrottledSysLog, OneLineAPeriodPerKeyThenTheCountLeftOut)
{
    ThrottledSysLog log(1s);
    const auto t0 = ThrottledSysLog::Clock::time_point{} + 100s;
    EXPECT_EQ(log.Admit("a\nunix:/x", "down", t0), "down");
    for (int i = 0; i < 500; ++i)
        EXPECT_FALSE(log.Admit("a\nunix:/x", "down", t0 + 999ms)) << i;
    // Another target of the same site, and the same target of another site,
    // have lines of their own.
    EXPECT_EQ(log.Admit("a\nunix:/y", "down y", t0 + 10ms), "down y");
    EXPECT_EQ(log.Admit("b\nunix:/x", "down b", t0 + 10ms), "down b");
    EXPECT_EQ(log.Admit("a\nunix:/x", "down", t0 + 1s), "down (500 more like it left out since the last line)");
    EXPECT_FALSE(log.Admit("a\nunix:/x", "down", t0 + 1500ms));
    EXPECT_EQ(log.Admit("a\nunix:/x", "down", t0 + 5s), "down (1 more like it left out since the last line)");
    EXPECT_EQ(log.Admit("a\nunix:/x", "down", t0 + 7s), "down");
}

TEST(ThrottledSysLog, ABurstThatStopsStillHasItsCountWritten)
{
    ThrottledSysLog log(1s);
    const auto t0 = ThrottledSysLog::Clock::time_point{} + 100s;
    EXPECT_EQ(log.Admit("a\nunix:/x", "down", t0), "down");
    EXPECT_FALSE(log.Admit("a\nunix:/x", "down 2", t0 + 10ms));
    EXPECT_FALSE(log.Admit("a\nunix:/x", "down 3", t0 + 20ms));
    EXPECT_TRUE(log.TakeLeftOver(t0 + 500ms).empty());  // the period is not over
    const auto lines = log.TakeLeftOver(t0 + 1s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "down 3 (2 like it left out since the last line)");
    EXPECT_TRUE(log.TakeLeftOver(t0 + 5s).empty());  // written once
    EXPECT_FALSE(log.Admit("a\nunix:/x", "down", t0 + 1500ms));  // the period restarted at the flush
}

// A flood of distinct keys keeps the table at its bound, each insert in
// constant time, and the counts of evicted keys are still written.
TEST(ThrottledSysLog, AFloodOfKeysKeepsTheBoundAndLosesNoCount)
{
    ThrottledSysLog log(1s);
    const auto t0 = ThrottledSysLog::Clock::time_point{} + 100s;
    // Keys holding counts, soon pushed out by the flood.
    constexpr int kCounted = 10;
    for (int k = 0; k < kCounted; ++k) {
        const std::string key = "counted\n" + std::to_string(k);
        EXPECT_TRUE(log.Admit(key, "first", t0));
        EXPECT_FALSE(log.Admit(key, "again " + std::to_string(k), t0 + 1ms));
        EXPECT_FALSE(log.Admit(key, "again " + std::to_string(k), t0 + 2ms));
    }
    constexpr int kFlood = 50000;
    timespec before{}, after{};
    ASSERT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before), 0);
    for (int i = 0; i < kFlood; ++i)
        EXPECT_TRUE(log.Admit("site\n/folder/file-" + std::to_string(i), "refused", t0 + 3ms)) << i;
    ASSERT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after), 0);
    const double seconds = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_EQ(log.Size(), ThrottledSysLog::kMaxKeys);
    // A scan of the full table per insert took seconds; constant time takes
    // a few milliseconds, and a loaded or instrumented build far less than this.
    EXPECT_LT(seconds, 3.0) << kFlood << " inserts";

    // The flood's newest keys are still held: throttled, not admitted anew.
    EXPECT_FALSE(log.Admit("site\n/folder/file-" + std::to_string(kFlood - 1), "refused", t0 + 4ms));
    const auto lines = log.TakeLeftOver(t0 + 2s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "refused (1 like it left out since the last line)");
    EXPECT_EQ(lines[1], "again 9 (" + std::to_string(2 * kCounted) +
                            " like it or of other kinds left out, their kinds no longer tracked)");
    EXPECT_TRUE(log.TakeLeftOver(t0 + 5s).empty());  // written once
}

// The key used least recently is the one that goes.
TEST(ThrottledSysLog, TheKeyUsedLeastRecentlyIsEvicted)
{
    ThrottledSysLog log(1s, 2);
    const auto t0 = ThrottledSysLog::Clock::time_point{} + 100s;
    EXPECT_TRUE(log.Admit("a", "a", t0));
    EXPECT_TRUE(log.Admit("b", "b", t0));
    EXPECT_FALSE(log.Admit("a", "a", t0 + 1ms));  // a is now the newest
    EXPECT_TRUE(log.Admit("c", "c", t0 + 2ms));   // b goes
    EXPECT_EQ(log.Size(), 2u);
    EXPECT_FALSE(log.Admit("a", "a", t0 + 3ms)) << "a is still held";
    EXPECT_TRUE(log.Admit("b", "b", t0 + 4ms)) << "b came back as a new key";
}
