// The worker's recycling rules and its stop, with injected readings and
// clock, a fake host and a real socketpair to the "manager".
#include "aspd/base/StartupArgs.h"
#include "aspd/roles/MainWorker.h"
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using QelAspd::MainWorker;
using QelAspd::StartupArgs;
using QelCommon::UniqueFd;

// Drives MainWorker with readings, clock and sleep that the test controls. The Worker fixture
// hands it functions that read the fixture's own fields, so a test sets memory, processor time,
// hour or load and then calls a check or Shutdown. FakeHost writes stop and unload calls down in
// order, and the retire notices arrive as process ids at the other end of a socketpair. A fake
// sleep only moves the clock on, so drains cost no real time; the loop test at the end does
// measure real time.
class FakeHost : public QelAspd::IWorkerHost {
public:
    void Init(const QelAspd::WorkerHostSettings&) override {}
    void Start() override {}
    void StopAccepting() override
    {
        events.push_back("stop-accepting");
        // The notice must not have gone out yet.
        int32_t pid = 0;
        // MSG_PEEK leaves a notice in the socket for Notices to count later, and MSG_DONTWAIT
        // keeps the expected case, nothing there, from blocking.
        if (managerEnd >= 0 && ::recv(managerEnd, &pid, sizeof pid, MSG_DONTWAIT | MSG_PEEK) > 0)
            events.push_back("notice-before-stop-accepting");
    }
    void CheckAppDomainUnload() override
    {
        if (onCheck)
            onCheck();
    }
    int InFlight() const override { return inFlight; }
    // The count in the text tells a finished drain, "unload:0", from one that ran out of passes,
    // "unload:10".
    void Unload() override { events.push_back("unload:" + std::to_string(inFlight)); }

    int inFlight = 0;
    int managerEnd = -1;
    std::function<void()> onCheck;
    std::vector<std::string> events;
};

// Memory is in MiB and processor time in seconds. A memory limit of 0 means none: the processor
// time rows run with it at 10 MiB and are not retired for memory.
StartupArgs Settings(int maxMemory, int maxCpu)
{
    StartupArgs args(std::vector<std::string>{"--site", "t", "--port", "1000", "--root", "/tmp"});
    args.MaxMemory = maxMemory;
    args.MaxCpuTime = maxCpu;
    return args;
}

// The readings capture this, so a Worker must stay where it was built. The MainWorker is declared
// last and so destroyed first, while its host and descriptors still exist.
struct Worker {
    Worker(int maxMemory, int maxCpu)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        managerEnd.Reset(fds[0]);
        workerEnd.Reset(fds[1]);
        host.managerEnd = managerEnd.Get();
        QelAspd::WorkerReadings r;
        r.ResidentBytes = [this] { return residentMiB * 1048576; };
        r.CpuSeconds = [this] { return cpuSeconds; };
        r.NowTicks = [this] { return now; };
        r.LocalHour = [this] { return hour; };
        // Each sleep moves the clock and, if asked, finishes one request, so ten in flight need
        // ten sleeps.
        r.Sleep = [this](int ms) {
            now += ms;
            if (finishPerSleep && host.inFlight > 0)
                host.inFlight -= 1;
        };
        worker = std::make_unique<MainWorker>(Settings(maxMemory, maxCpu), host, workerEnd.Get(), r);
    }

    // The retire notices the manager end has received.
    std::vector<int32_t> Notices() const
    {
        std::vector<int32_t> pids;
        int32_t pid = 0;
        // Reading takes the notices out of the socket, so a second call returns only those that
        // came since.
        while (::recv(managerEnd.Get(), &pid, sizeof pid, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof pid))
            pids.push_back(pid);
        return pids;
    }

    UniqueFd managerEnd, workerEnd;
    FakeHost host;
    long now = 1000000;
    long residentMiB = 10;
    long cpuSeconds = 0;
    int hour = 14;
    bool finishPerSleep = false;
    std::unique_ptr<MainWorker> worker;
};

TEST(MainWorkerRecycling, MemoryAboveTheLimitRetiresAtTheFirstCheckAfter20Seconds)
{
    Worker w(96, 0);
    w.residentMiB = 97;
    w.now += 20000;
    w.worker->SignalTimedCall();
    EXPECT_FALSE(w.worker->Stopping()) << "no limit check within 20 s of the start";
    EXPECT_TRUE(w.Notices().empty());

    // 20000 ms after the start was still too early and 20001 ms is enough, so the wait has to be
    // exceeded, not just reached.
    w.now += 1;
    w.worker->SignalTimedCall();
    EXPECT_TRUE(w.worker->Stopping());
    EXPECT_EQ(w.Notices(), (std::vector<int32_t>{::getpid()}));
}

TEST(MainWorkerRecycling, MemoryAtTheLimitStays)
{
    Worker w(96, 0);
    w.residentMiB = 96;
    // Called directly, the check skips the 20 s wait that SignalTimedCall keeps. Memory has to
    // pass its limit, whereas processor time retires the worker on reaching it.
    w.worker->CheckAutoExit();
    EXPECT_FALSE(w.worker->Stopping());
}

TEST(MainWorkerRecycling, ProcessorTimeRuleByLoadAndHour)
{
    struct Row {
        int limit;
        int inFlight;
        int hour;
        long cpu;
        bool retires;
    };
    // Four requests in flight count as busy and three do not. A busy worker goes at 03:00 or 04:00
    // but stays at 06:00 and 14:00.
    const Row rows[] = {
        {100, 4, 14, 100, false},  // busy in the day: wait for the night
        {100, 4, 4, 100, true},    // busy at 04:00
        {100, 4, 3, 150, true},
        {100, 4, 6, 150, false},
        {100, 3, 14, 100, true},   // not busy: any hour
        {100, 0, 14, 99, false},   // below the limit
        {9, 0, 14, 1000, false},   // limits under 10 s count as none
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("limit " + std::to_string(row.limit) + ", in flight " + std::to_string(row.inFlight) +
                     ", hour " + std::to_string(row.hour) + ", cpu " + std::to_string(row.cpu));
        // Each row gets a new worker and socketpair, so a stop or notice from one row cannot show
        // up in the next.
        Worker w(0, row.limit);
        w.host.inFlight = row.inFlight;
        w.hour = row.hour;
        w.cpuSeconds = row.cpu;
        w.worker->CheckAutoExit();
        EXPECT_EQ(w.worker->Stopping(), row.retires);
        EXPECT_EQ(w.Notices().size(), row.retires ? 1u : 0u);
    }
}

TEST(MainWorkerStop, OneNoticeWhenARuleAndTheStopBothAskForIt)
{
    Worker w(96, 0);
    w.residentMiB = 500;
    // 500 MiB against 96 sends the notice here, so the Shutdown that follows must not send
    // another.
    w.worker->CheckAutoExit();
    w.worker->Shutdown();
    EXPECT_EQ(w.Notices().size(), 1u);
    EXPECT_TRUE(w.worker->NoticeSent());
}

TEST(MainWorkerStop, StopsAcceptingBeforeTheNoticeAndDrainsWhatItTook)
{
    Worker w(0, 0);
    w.host.inFlight = 10;
    w.finishPerSleep = true;  // one request finishes per 10 ms
    const long start = w.now;
    w.worker->Shutdown();
    ASSERT_FALSE(w.host.events.empty());
    EXPECT_EQ(w.host.events.front(), "stop-accepting");
    EXPECT_EQ(w.host.events.back(), "unload:0");
    EXPECT_EQ(w.Notices().size(), 1u);
    // Ten requests at 10 ms each take about 100 ms on the fake clock.
    EXPECT_LT(w.now - start, 1000) << "the drain ends when nothing is in flight";
}

TEST(MainWorkerStop, TheDrainIsBounded)
{
    Worker w(0, 0);
    w.host.inFlight = 10;  // nothing ever finishes
    const long start = w.now;
    w.worker->Shutdown();
    EXPECT_EQ(w.host.events.back(), "unload:10");
    const long waited = w.now - start;
    // Nothing finishes, so every pass is used up; the 200 ms on top leave room for other sleeps
    // during the stop.
    EXPECT_GE(waited, MainWorker::kDrainPasses * MainWorker::kDrainPassMs);
    EXPECT_LE(waited, MainWorker::kDrainPasses * MainWorker::kDrainPassMs + 200);
}

TEST(MainWorkerStop, WithoutAManagerThereIsNoNotice)
{
    // The other readings are the real ones; only the sleep is replaced, so that Shutdown does not
    // really wait. Descriptor 0 stands for no manager.
    QelAspd::WorkerReadings r = QelAspd::WorkerReadings::Current();
    r.Sleep = [](int) {};
    FakeHost host;
    MainWorker worker(Settings(0, 0), host, 0, r);
    worker.SendSwitchSignal();
    worker.Shutdown();
    EXPECT_FALSE(worker.NoticeSent());
}

TEST(MainWorkerLoop, PaceDefaultsAndTheTestKnob)
{
    const QelAspd::WorkerPace defaults;
    EXPECT_EQ(defaults.PassMs, 500);
    EXPECT_EQ(defaults.QuietPasses, 20);
    EXPECT_EQ(MainWorker::Pace().PassMs, 500) << "unchanged unless a test sets it";
    EXPECT_EQ(MainWorker::Pace().QuietPasses, 20);
    // Names match in any case, a space after the comma is skipped and an unknown name is ignored.
    // The second "pass" has no number, so the 20 read before it stays.
    const auto pace = QelAspd::WorkerPace::Parse("pass=20, QUIET=3,other=1,pass=x");
    EXPECT_EQ(pace.PassMs, 20);
    EXPECT_EQ(pace.QuietPasses, 3);
    EXPECT_EQ(QelAspd::WorkerPace::Parse("").PassMs, 500);
}

TEST(MainWorkerLoop, TheDomainCheckStartsAfterTheQuietPassesAndRepeatsEveryThird)
{
    // The pace is shared by the whole process, so it is set before the loop runs and put back
    // right after it; otherwise later tests would run with 5 ms passes.
    MainWorker::SetPace({5, 8});
    Worker w(0, 0);
    std::vector<std::chrono::steady_clock::time_point> checks;
    const auto start = std::chrono::steady_clock::now();
    w.host.onCheck = [&] {
        checks.push_back(std::chrono::steady_clock::now());
        if (checks.size() == 3)
            w.managerEnd.Reset();  // the manager goes: the loop ends
    };
    w.worker->WaitExit();
    MainWorker::SetPace({});
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_TRUE(w.worker->Stopping());
    // Only lower bounds are checked, 40 ms and then 15 ms, because a loaded machine can stretch
    // the passes but not shorten them.
    EXPECT_GE(checks[0] - start, std::chrono::milliseconds(8 * 5)) << "none during the quiet passes";
    EXPECT_GE(checks[1] - checks[0], std::chrono::milliseconds(3 * 5)) << "then every third pass";
}

}  // namespace
