/*
 * Checks the run-time texts and the cached clock behind them. TimeHelper::Update takes the
 * readings and the getters repeat them until the next call, so each clock test updates first.
 */
#include "httpd/base/HttpdGlobalConstants.h"
#include "httpd/base/TimeHelper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace QelHttpd;

TEST(HttpdGlobalConstants, TimeNumToStringUsesWholeSeconds)
{
    // 90000 is 86400 + 3600, hence one day and one hour. Negative input counts as zero, and the
    // day count stops at 2147483647 while the clock part still comes from the true remainder.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 days, 00:00:00"},
        {3, "0 days, 00:00:03"},
        {59, "0 days, 00:00:59"},
        {3599, "0 days, 00:59:59"},
        {86399, "0 days, 23:59:59"},
        {90000, "1 days, 01:00:00"},
        {-5, "0 days, 00:00:00"},
        {int64_t(2147483647) * 86400 + 61, "2147483647 days, 00:01:01"},
        {std::numeric_limits<int64_t>::max(), "2147483647 days, 15:30:07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpdGlobalConstants::TimeNumToString(c.seconds), c.text) << c.seconds;
}

TEST(HttpdGlobalConstants, ParentRunTimeCountsFromTheLauncherStart)
{
    TimeHelper::Update();
    QelHttpdMain::StartTimeSec = TimeHelper::NowMsec() / 1000 - 3;
    EXPECT_EQ(HttpdGlobalConstants::ParentRunTimeString(), "0 days, 00:00:03");
    QelHttpdMain::StartTimeSec = TimeHelper::NowMsec() / 1000 + 100;  // launcher clock ahead
    EXPECT_EQ(HttpdGlobalConstants::ParentRunTimeString(), "0 days, 00:00:00");
    // The start time is global, so it is put back for later tests.
    QelHttpdMain::StartTimeSec = 0;
}

TEST(TimeHelper, KeepsWallAndMonotonicReadingsTogether)
{
    TimeHelper::Update();
    const int64_t mono = TimeHelper::MonoMsec();
    const int64_t wallUtc = TimeHelper::NowMsecUtc();
    // Exact equality holds because both wall readings come from one update.
    EXPECT_EQ(TimeHelper::NowMsec() - wallUtc, int64_t(TimeHelper::UtcOffsetSec()) * 1000);
    EXPECT_NEAR(double(wallUtc), double(QelCommon::QelFuncs::NowTimeMsecUtc()), 1000.0);
    EXPECT_EQ(QelCommon::QelFuncs::Date2Num2(TimeHelper::Now()), TimeHelper::NowMsec());
    QelCommon::QelFuncs::Sleep(20);
    EXPECT_EQ(TimeHelper::MonoMsec(), mono) << "cached until the next update";
    TimeHelper::Update();
    EXPECT_GE(TimeHelper::MonoMsec() - mono, 20);
}
