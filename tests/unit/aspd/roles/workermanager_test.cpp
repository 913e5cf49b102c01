// The manager's worker slots: start, retire, reaping, pacing and stop, over
// fake processes and a fake clock.
#include "aspd/roles/AspWorkerManager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

using QelAspd::AspWorkerManager;
using Check = AspWorkerManager::Check;

class FakeProcesses : public QelAspd::IWorkerProcesses {
public:
    int StartWorker() override
    {
        ++starts;
        if (failStarts)
            return -1;
        const int pid = nextPid++;
        running.insert(pid);
        return pid;
    }
    bool HasEnded(int pid) override
    {
        ++waits;
        return !running.count(pid);
    }
    void SignalStop(int pid) override { signalled.push_back(pid); }
    void RemoveTempDir(int pid) override { removed.push_back(pid); }
    long NowMs() override { return now; }
    void Pause(int ms) override { now += ms; }
    void Log(const std::string&) override {}

    int nextPid = 100;
    int starts = 0;
    int waits = 0;
    bool failStarts = false;
    long now = 10000;
    std::set<int> running;
    std::vector<int> signalled;
    std::vector<int> removed;
};

struct Table {
    std::shared_ptr<FakeProcesses> fake = std::make_shared<FakeProcesses>();
    AspWorkerManager workers{"alpha", "/srv/alpha/", 3, 5, 6, fake};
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
    t.fake->running.erase(101);
    t.workers.ChildReaped(101);
    t.fake->now += 5000;
    t.workers.CheckState(Check::ChildEnded);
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
    t.fake->running.erase(100);
    t.workers.ChildReaped(100);
    // The pid is taken again by some other process: the slot still ended.
    t.fake->running.insert(100);
    t.workers.CheckState(Check::ChildEnded);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{103, 101, 102}));
    EXPECT_EQ(t.fake->removed, (std::vector<int>{100, 100}));
}

TEST(AspWorkerManager, FailedAndShortLivedStartsWaitForTheTimedCheck)
{
    Table t;
    t.fake->failStarts = true;
    t.workers.Start();
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{-1, -1, -1}));
    // Child ends do not retry failed slots...
    t.workers.CheckState(Check::ChildEnded);
    EXPECT_EQ(t.fake->starts, 3);
    // ...the timed check does.
    t.fake->failStarts = false;
    t.workers.CheckState(Check::Timed);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 101, 102}));

    // A worker that ends within a second of its start is not restarted
    // after its SIGCHLD, only at the next timed check.
    t.fake->running.erase(101);
    t.workers.ChildReaped(101);
    t.workers.CheckState(Check::ChildEnded);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, -1, 102}));
    t.workers.CheckState(Check::ChildEnded);
    EXPECT_EQ(t.fake->starts, 6);
    t.workers.CheckState(Check::Timed);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 103, 102}));
}

TEST(AspWorkerManager, TimedCheckFindsWorkersThatEndedUnseen)
{
    Table t;
    t.workers.Start();
    t.fake->now += 5000;
    t.fake->running.erase(102);
    t.workers.CheckState(Check::Timed);
    EXPECT_EQ(t.workers.Slots(), (std::vector<int>{100, 101, 103}));
    EXPECT_EQ(t.fake->removed, (std::vector<int>{102}));
}

TEST(AspWorkerManager, StopSignalsRunningWorkersOnlyAndDropsTheTable)
{
    Table t;
    t.workers.Start();
    t.fake->now += 5000;
    t.fake->running.erase(101);
    t.workers.ChildReaped(101);  // reaped, not yet replaced: never signalled
    t.workers.Stop();
    EXPECT_EQ(t.fake->signalled, (std::vector<int>{100, 102}));
    EXPECT_TRUE(t.workers.Slots().empty());

    const int starts = t.fake->starts;
    t.workers.Start();
    t.workers.Switch(100);
    t.workers.CheckState(Check::Timed);
    EXPECT_EQ(t.fake->starts, starts);
    // Children that end after the stop still lose their directories.
    t.workers.ChildReaped(102);
    EXPECT_EQ(t.fake->removed.back(), 102);
}

}  // namespace
