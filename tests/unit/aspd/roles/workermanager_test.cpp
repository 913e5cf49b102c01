// The manager's worker slots: start, retire, reaping, the back-off of
// failed starts, reloads and stop, over fake processes and a fake clock.
#include "aspd/roles/AspWorkerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/wait.h>
#include <vector>

namespace {

using QelAspd::AspWorkerManager;
using Check = AspWorkerManager::Check;

constexpr int kExit1 = 1 << 8;  // the wait status of exit(1)

class FakeProcesses : public QelAspd::IWorkerProcesses {
public:
    Started StartWorker(bool quiet) override
    {
        ++starts;
        quietStarts.push_back(quiet);
        if (failStarts)
            return {-1, kExit1};
        const int pid = nextPid++;
        running.insert(pid);
        return {pid, kNoStatus};
    }
    bool HasEnded(int pid, int& status) override
    {
        ++waits;
        status = kExit1;
        return !running.count(pid);
    }
    void SignalStop(int pid) override { signalled.push_back(pid); }
    void RemoveTempDir(int pid) override { removed.push_back(pid); }
    void SetRoot(const std::string& r) override { root = r; }
    long NowMs() override { return now; }
    void Pause(int ms) override { now += ms; }
    void Log(const std::string& text) override { logged.push_back(text); }
    void Tell(const std::string& text) override { told.push_back(text); }

    int nextPid = 100;
    int starts = 0;
    int waits = 0;
    bool failStarts = false;
    long now = 10000;
    std::string root;
    std::set<int> running;
    std::vector<bool> quietStarts;
    std::vector<int> signalled;
    std::vector<int> removed;
    std::vector<std::string> logged;
    std::vector<std::string> told;
};

struct Table {
    explicit Table(int count = 3) : workers("alpha", "/srv/alpha/", count, 5, 6, fake) {}

    // A worker the manager reaps, as after its SIGCHLD.
    void Reap(int pid, int status = 0)
    {
        fake->running.erase(pid);
        workers.ChildReaped(pid, status);
    }
    // Passes of the manager's loop, 500 ms apart, for ms.
    void Passes(long ms)
    {
        for (long end = fake->now + ms; fake->now < end;) {
            fake->now += 500;
            workers.CheckState(Check::Pass);
        }
    }

    std::shared_ptr<FakeProcesses> fake = std::make_shared<FakeProcesses>();
    AspWorkerManager workers;
};

TEST(AspWorkerManager, StartFillsEverySlotAndARetiringWorkerIsReplacedAtOnce)
{
    Table t;
    t.workers.Start();
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 101, 102}));

    t.workers.Switch(101);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 103, 102}));
    EXPECT_TRUE(t.fake->signalled.empty()) << "a retiring worker finishes by itself";

    // Its later end starts nothing: it holds no slot any more.
    t.fake->now += 5000;
    t.Reap(101);
    t.workers.CheckState(Check::Pass);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 103, 102}));
    EXPECT_EQ(t.fake->removed, (std::vector<int>{101}));

    t.workers.Switch(999);  // no slot holds it
    EXPECT_EQ(t.fake->starts, 4);
}

TEST(AspWorkerManager, AReapedWorkerIsReplacedAndItsDirectoryRemoved)
{
    Table t;
    t.workers.Start();
    t.fake->now += 5000;
    t.Reap(100, SIGKILL);
    // The pid is taken again by some other process: the slot still ended.
    t.fake->running.insert(100);
    t.workers.CheckState(Check::Pass);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{103, 101, 102}));
    EXPECT_EQ(t.fake->removed, (std::vector<int>{100}));
    EXPECT_TRUE(t.fake->told.empty()) << "a worker that ran is no failed start";
}

TEST(AspWorkerManager, TimedCheckFindsWorkersThatEndedUnseen)
{
    Table t;
    t.workers.Start();
    t.fake->now += 5000;
    t.fake->running.erase(102);
    t.workers.CheckState(Check::Pass);
    EXPECT_EQ(t.fake->waits, 0) << "a pass asks no running worker";
    t.workers.CheckState(Check::Timed);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 101, 103}));
    EXPECT_EQ(t.fake->removed, (std::vector<int>{102}));
}

TEST(AspWorkerManager, FailedStartsBackOffDoublingUpToAMinuteAndAreReportedOncePerRun)
{
    Table t(1);
    t.fake->failStarts = true;
    t.workers.Start();
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{-1}));
    ASSERT_EQ(t.fake->told.size(), 1u);
    EXPECT_NE(t.fake->told[0].find("alpha"), std::string::npos);
    EXPECT_NE(t.fake->told[0].find("exit 1"), std::string::npos);
    EXPECT_NE(t.fake->told[0].find("next try in 1 s"), std::string::npos);

    // The starts' times, seconds after the first: the due times the
    // loop's passes find, and never a retry on every check.
    std::vector<long> at;
    const long first = t.fake->now;
    for (int pass = 0; pass < 2 * 200; ++pass) {
        const int before = t.fake->starts;
        t.fake->now += 500;
        t.workers.CheckState(pass % 6 == 5 ? Check::Timed : Check::Pass);
        if (t.fake->starts != before)
            at.push_back((t.fake->now - first) / 1000);
    }
    EXPECT_EQ(at, (std::vector<long>{1, 3, 7, 15, 31, 63, 123, 183}));
    EXPECT_EQ(t.fake->told.size(), 1u) << "one line for the run";
    EXPECT_TRUE(t.fake->logged.empty()) << "and none for its tries: " << t.fake->logged.front();
    EXPECT_EQ(t.fake->quietStarts, (std::vector<bool>{false, true, true, true, true, true, true, true, true}))
        << "only the run's first worker reports";
    EXPECT_TRUE(t.workers.AllStartsFailing());

    // A worker that runs ends the run: its count is written, and later
    // starts are no longer quiet.
    t.fake->failStarts = false;
    for (int pass = 0; pass < 200 && t.workers.Slots()[0] < 0; ++pass)
        t.Passes(500);
    const int pid = t.workers.Slots()[0];
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(t.workers.AllStartsFailing()) << "a starting worker is waited for";
    EXPECT_TRUE(t.fake->logged.empty() || t.fake->logged.back().find("failed, ") == std::string::npos)
        << "the run goes on until it has run a second";
    t.Passes(1000);
    ASSERT_FALSE(t.fake->logged.empty());
    EXPECT_NE(t.fake->logged.back().find("9 worker start(s) failed"), std::string::npos) << t.fake->logged.back();
    t.workers.Switch(pid);
    EXPECT_FALSE(t.fake->quietStarts.back());
}

TEST(AspWorkerManager, AWorkerThatEndsWithinASecondIsAFailedStartUntilOneRunsAMinute)
{
    Table t(1);
    t.workers.Start();
    const auto failFast = [&t](long after) {
        t.fake->now += after;
        t.Reap(t.workers.Slots()[0], kExit1);
        t.workers.CheckState(Check::Pass);
    };
    failFast(300);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{-1})) << "not started again at once";
    t.Passes(1000);
    failFast(300);
    t.Passes(2000);
    ASSERT_GT(t.workers.Slots()[0], 0) << "second try after 2 s";
    // Ran 5 s: replaced at once, as any worker that ends, but the back-off
    // is kept: its next quick end waits 4 s.
    failFast(5000);
    ASSERT_GT(t.workers.Slots()[0], 0);
    EXPECT_FALSE(t.workers.AllStartsFailing());
    failFast(300);
    t.Passes(3500);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{-1}));
    t.Passes(500);
    ASSERT_GT(t.workers.Slots()[0], 0);
    // A minute of running forgets the failures: the next quick end waits
    // 1 s.
    t.Passes(61000);
    failFast(100);
    ASSERT_GT(t.workers.Slots()[0], 0) << "it ran: replaced at once";
    failFast(100);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{-1}));
    t.Passes(1000);
    EXPECT_GT(t.workers.Slots()[0], 0);
}

TEST(AspWorkerManager, OnlyWhenEverySlotFailsDoesTheManagerAnswer)
{
    Table t(2);
    t.workers.Start();
    t.fake->now += 300;
    t.Reap(100, kExit1);
    t.workers.CheckState(Check::Pass);
    EXPECT_FALSE(t.workers.AllStartsFailing()) << "one slot still has its worker";
    t.Reap(101, kExit1);
    t.workers.CheckState(Check::Pass);
    EXPECT_TRUE(t.workers.AllStartsFailing());
    t.workers.CountBusyAnswer();
    // Workers that start are waited for; when they fail, the manager
    // answers again, until one has run a second.
    t.Passes(1000);
    ASSERT_GT(t.workers.Slots()[0], 0);
    EXPECT_FALSE(t.workers.AllStartsFailing());
    t.fake->now += 200;
    t.Reap(t.workers.Slots()[0], kExit1);
    t.Reap(t.workers.Slots()[1], kExit1);
    t.workers.CheckState(Check::Pass);
    EXPECT_TRUE(t.workers.AllStartsFailing());
    t.Passes(2000);
    ASSERT_GT(t.workers.Slots()[1], 0);
    t.Passes(1000);
    EXPECT_FALSE(t.workers.AllStartsFailing());
    ASSERT_FALSE(t.fake->logged.empty());
    EXPECT_NE(t.fake->logged.back().find("4 worker start(s) failed, 1 connection(s) answered busy; workers run again"),
              std::string::npos)
        << t.fake->logged.back();
    t.workers.Stop();
    EXPECT_FALSE(t.workers.AllStartsFailing());
}

TEST(AspWorkerManager, AReloadReplacesOneWorkerAtATimeEachOnceItsSuccessorRuns)
{
    Table t(2);
    t.workers.Start();
    t.fake->now += 5000;
    t.workers.Reload(2, "/srv/beta/");
    EXPECT_EQ(t.fake->root, "/srv/beta/");
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{102, 101}));
    EXPECT_EQ(t.workers.Replaced(), (std::vector<int>{100}));
    EXPECT_TRUE(t.fake->signalled.empty()) << "the old worker serves until its successor runs";

    t.Passes(1000);
    EXPECT_EQ(t.fake->signalled, (std::vector<int>{100}));
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{102, 103})) << "then the next";
    EXPECT_EQ(t.workers.Replaced(), (std::vector<int>{101}));
    // The stopped worker's notice and end start nothing.
    t.workers.Switch(100);
    t.Reap(100);
    t.Passes(1000);
    EXPECT_EQ(t.fake->signalled, (std::vector<int>{100, 101}));
    EXPECT_TRUE(t.workers.Replaced().empty());
    EXPECT_EQ(t.fake->starts, 4);

    // A count of one: the second slot's worker stops.
    t.workers.Reload(1, "/srv/beta/");
    EXPECT_EQ(t.fake->signalled, (std::vector<int>{100, 101, 103}));
    t.Passes(1000);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{104}));
    // Three: two more at once.
    t.workers.Reload(3, "/srv/beta/");
    EXPECT_EQ(t.workers.Slots().size(), 3u);
    EXPECT_EQ(t.workers.Slots()[1], 105);
    EXPECT_EQ(t.workers.Slots()[2], 106);
}

TEST(AspWorkerManager, AReloadWhoseWorkerFailsKeepsTheRunningOnes)
{
    Table t(2);
    t.workers.Start();
    t.fake->now += 5000;
    t.workers.Reload(2, "/srv/alpha/");
    // The new worker ends at once: the one it replaces stays, and the
    // other slot is left alone.
    t.fake->now += 200;
    t.Reap(102, kExit1);
    t.Passes(3000);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 101}));
    EXPECT_TRUE(t.workers.Replaced().empty());
    EXPECT_TRUE(t.fake->signalled.empty());
    EXPECT_FALSE(t.workers.AllStartsFailing());
    ASSERT_EQ(t.fake->told.size(), 1u);
    EXPECT_NE(t.fake->told[0].find("running workers stay"), std::string::npos);

    // A reload while the starts fail starts them at once, the back-off
    // anew and the next failure reported again.
    Table f(1);
    f.fake->failStarts = true;
    f.workers.Start();
    f.Passes(1000);
    f.Passes(2000);
    EXPECT_EQ(f.fake->starts, 3);
    f.workers.Reload(1, "/srv/alpha/");
    EXPECT_EQ(f.fake->starts, 4);
    EXPECT_EQ(f.fake->told.size(), 2u);
    EXPECT_FALSE(f.fake->quietStarts.back());
    f.Passes(1000);
    EXPECT_EQ(f.fake->starts, 5) << "due 1 s after";
}

TEST(AspWorkerManager, StopSignalsRunningWorkersOnlyAndDropsTheTable)
{
    Table t;
    t.workers.Start();
    t.fake->now += 5000;
    t.Reap(101);  // reaped, not yet replaced: never signalled
    t.workers.Stop();
    EXPECT_EQ(t.fake->signalled, (std::vector<int>{100, 102}));
    EXPECT_TRUE(t.workers.Slots().empty());

    const int starts = t.fake->starts;
    t.workers.Start();
    t.workers.Switch(100);
    t.workers.CheckState(Check::Timed);
    t.workers.Reload(3, "/srv/alpha/");
    EXPECT_EQ(t.fake->starts, starts);
    // Children that end after the stop still lose their directories.
    t.workers.ChildReaped(102, 0);
    EXPECT_EQ(t.fake->removed.back(), 102);
}

}  // namespace
