// The busy report: one line a second at most, every busy answer counted in
// some line, the site and the limit named.
#include "aspd/base/BusyLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using QelAspd::BusyLog;

struct Report {
    std::atomic<int64_t> now{5000};
    std::mutex lock;
    std::vector<std::string> lines;
    BusyLog log{[this](const std::string& line) {
                    std::lock_guard guard(lock);
                    lines.push_back(line);
                },
                [this] { return now.load(); }};

    // The count each line tells, in order.
    std::vector<long> Counts()
    {
        std::lock_guard guard(lock);
        std::vector<long> counts;
        const std::regex told(": ([0-9]+) connections? answered busy \\(503\\)");
        for (const auto& line : lines) {
            std::smatch m;
            counts.push_back(std::regex_search(line, m, told) ? std::stol(m[1]) : -1);
        }
        return counts;
    }
};

}  // namespace

TEST(BusyLog, OneLineASecondCountingTheRest)
{
    Report r;
    r.log.SetSite("shop");
    r.log.Answered(120);
    ASSERT_EQ(r.lines.size(), 1u) << "the first answer is told at once";
    EXPECT_NE(r.lines[0].find("site shop: 1 connection answered busy (503) at the in-flight limit of 120"),
              std::string::npos)
        << r.lines[0];
    for (int i = 0; i < 500; ++i) {
        r.now += 1;  // half a second of answers, two a millisecond
        r.log.Answered(120);
        r.log.Answered(120);
    }
    EXPECT_EQ(r.lines.size(), 1u);
    r.log.Flush();
    EXPECT_EQ(r.lines.size(), 1u) << "within the second nothing more is written";
    r.now += 500;
    r.log.Answered(120);
    EXPECT_EQ(r.Counts(), (std::vector<long>{1, 1001})) << "the next second tells the rest";

    // The tail of a burst is told once the next connection is taken, after
    // its second is over; with nothing untold, a flush writes nothing.
    r.now += 200;
    for (int i = 0; i < 7; ++i)
        r.log.Answered(120);
    r.log.Flush();
    EXPECT_EQ(r.lines.size(), 2u);
    r.now += 900;
    r.log.Flush();
    r.log.Flush();
    r.now += 5000;
    r.log.Flush();
    EXPECT_EQ(r.Counts(), (std::vector<long>{1, 1001, 7}));
}

TEST(BusyLog, ConcurrentAnswersAreEachCountedOnce)
{
    Report r;
    constexpr int kThreads = 8, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                r.now.fetch_add(1);
                r.log.Answered(7);
                if (i % 64 == 0)
                    r.log.Flush();
            }
        });
    for (auto& t : threads)
        t.join();
    r.now += BusyLog::kIntervalMs;
    r.log.Flush();
    long total = 0;
    for (const long count : r.Counts()) {
        EXPECT_GT(count, 0);
        total += count;
    }
    EXPECT_EQ(total, long{kThreads} * kEach);
    // The clock moved kThreads * kEach ms in all: about one line a second.
    EXPECT_LE(r.lines.size(), size_t{kThreads} * kEach / BusyLog::kIntervalMs + 2);
}
