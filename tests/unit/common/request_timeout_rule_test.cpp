/*
 * Checks the time limits for slow requests, a deadline for the head and a minimum rate for the
 * body, with times passed in as plain milliseconds so that no test waits.
 */
#include "common/RequestTimeoutRule.h"

#include <gtest/gtest.h>

using namespace QelCommon;

TEST(RequestTimeoutRule, HeadDeadlineGrowsWithBytesUpToTheCap)
{
    // Each full 500 bytes adds a second to the first 20: 4'999 bytes give nine, so 29'000, and
    // 10'000 reach the 40'000 cap.
    struct Case { int64_t bytes; int64_t deadline; } cases[] = {
        {0, 20'000}, {499, 20'000}, {500, 21'000}, {4'999, 29'000}, {10'000, 40'000}, {1'000'000, 40'000},
    };
    for (const auto& c : cases) {
        HeadDeadline head;
        head.Start(1'000);
        head.Add(c.bytes);
        EXPECT_EQ(head.DeadlineMs(), 1'000 + c.deadline) << c.bytes;
        EXPECT_FALSE(head.Expired(1'000 + c.deadline - 1));
        EXPECT_TRUE(head.Expired(1'000 + c.deadline));
    }
}

TEST(RequestTimeoutRule, HeadNotStartedNeverExpires)
{
    HeadDeadline head;
    EXPECT_FALSE(head.Expired(1'000'000));
    head.Start(0);
    head.Reset();
    EXPECT_FALSE(head.Expired(1'000'000));
}

TEST(RequestTimeoutRule, BodyRateJudgedOnlyAfterGrace)
{
    BodyRate body;
    body.Start(0);
    body.Add(10);
    EXPECT_FALSE(body.TooSlow(19'999));
    EXPECT_TRUE(body.TooSlow(20'000));
    body.Add(10'000 - 10);       // 500 B/s over 20 s exactly
    EXPECT_FALSE(body.TooSlow(20'000));
    EXPECT_TRUE(body.TooSlow(20'001));
    EXPECT_EQ(body.WaitMs(15'000), 5'000);
}
