// A line that may come once per request is let through at most once a
// period per key, and the next one let through carries the count left out.
#include "httpd/logging/ThrottledSysLog.h"

#include <gtest/gtest.h>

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
