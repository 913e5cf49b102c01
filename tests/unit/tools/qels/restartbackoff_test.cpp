#include "tools/qels/RestartBackoff.h"

#include <gtest/gtest.h>

#include <vector>

using Qels::RestartBackoff;
using namespace std::chrono_literals;

// A program that keeps ending soon after its start waits 0, 1, 2, 4 ... s,
// at most 60 s; one that ran a minute before it ended starts at once
// again, and the doubling starts over.
TEST(RestartBackoff, DoublesWhileTheProgramKeepsEnding)
{
    RestartBackoff backoff;
    auto now = RestartBackoff::Clock::now();
    backoff.Started(now);
    now += 2h;
    std::vector<long> waits;
    for (int i = 0; i < 10; ++i) {
        const auto wait = backoff.Ended(now);
        waits.push_back(static_cast<long>(wait.count()));
        now += wait + 5s;  // started after the wait, ended 5 s later
        backoff.Started(now - 5s);
    }
    EXPECT_EQ(waits, (std::vector<long>{0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));

    backoff.Started(now);
    now += RestartBackoff::kSteadyRun;
    EXPECT_EQ(backoff.Ended(now), 0ms) << "a run of a minute ends the back-off";
    backoff.Started(now);
    EXPECT_EQ(backoff.Ended(now + 1s), 1000ms);

    EXPECT_EQ(RestartBackoff::When(0ms), "at once");
    EXPECT_EQ(RestartBackoff::When(4000ms), "in 4 s");
}
