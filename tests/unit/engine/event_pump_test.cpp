/*
 * Checks how the engine's waits end, by placing them on socket pairs and then causing readiness,
 * expiry, removal, replacement or hang-up. Each accepted wait is given a Recorder as udata;
 * RecordEvent adds the reported value to it, and the test thread waits for the entry with a
 * deadline before it looks at a snapshot. Where a second report would be wrong, the test sleeps
 * first and then checks that there is still one entry. The recorders live on the test's stack, so
 * a wait has to end before its test returns.
 */
#include "EngineTestSupport.h"
#include "engine/qelepoll_loops.h"

#include <sys/resource.h>

using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

// The engine outlives each test and there is no tear-down, so a wait left pending would run on
// into the tests that follow.
class EventPump : public ::testing::Test {
protected:
    // A failed start is a fatal failure in SetUp, which makes gtest skip the test body.
    void SetUp() override { EnsureEngine(); }
};

TEST_F(EventPump, RefusesBadArgumentsAndRepeatedStart)
{
    // Shared by the refused calls, so one check at the end covers them together.
    Recorder rec;
    struct Case {
        int fd;
        int kind;
        QelEpoll_Event_Callback cb;
        int errnoAfter;  // -1: errno left as it was
    };
    // Descriptor 0 is in range, so the last three rows are refused for their kind or their null
    // callback, and those refusals must leave errno alone.
    const Case cases[] = {
        {-1, CanRead, &RecordEvent, EBADF},
        {524288, CanRead, &RecordEvent, EBADF},
        {0, 3, &RecordEvent, -1},
        {0, TimeOut, &RecordEvent, -1},
        {0, CanRead, nullptr, -1},
    };
    for (const Case& c : cases) {
        // A planted value shows whether errno was touched: the row with -1 must turn it into
        // EBADF, the row with kind 3 must leave 12345.
        errno = 12345;
        EXPECT_EQ(QelEpoll_Listen(c.fd, c.kind, &rec, c.cb, 1), -1) << c.fd << " " << c.kind;
        EXPECT_EQ(errno, c.errnoAfter == -1 ? 12345 : c.errnoAfter) << c.fd << " " << c.kind;
    }
    EXPECT_EQ(QelEpoll_Start(), 0);  // already running
    EXPECT_TRUE(QelEpoll_IsRunning());
    QelEpoll_Remove(-5, 2);  // out of range: nothing
    QelEpoll_Remove(524288, 2);
    EXPECT_EQ(QelEpoll_Listen(12345, CanRead, &rec, &RecordEvent, 1), -1);  // not open
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(rec.WaitFor(1, 300ms));  // refused waits are never reported
}

TEST_F(EventPump, ReadinessIsReportedOnceOnAWorker)
{
    Recorder reads, writes;
    FdPair pair = UnixPair();
    ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanRead, &reads, &RecordEvent, 5), 0);
    // A fresh pair has room to send, so this wait ends at once while the read wait on the same
    // descriptor must stay pending. Separate recorders tell the two halves apart.
    ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanWrite, &writes, &RecordEvent, 5), 0);
    ASSERT_TRUE(writes.WaitFor(1, 3s));
    EXPECT_FALSE(reads.WaitFor(1, 200ms));  // nothing to read yet
    ASSERT_EQ(write(pair.b.Get(), "x", 1), 1);
    ASSERT_TRUE(reads.WaitFor(1, 3s));
    std::this_thread::sleep_for(200ms);  // a second report would show by now

    for (auto* rec : {&reads, &writes}) {
        const auto got = rec->Snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].fd, pair.a.Get());
        EXPECT_TRUE(got[0].onWorker);
    }
    EXPECT_EQ(reads.Snapshot()[0].value, CanRead);
    EXPECT_EQ(writes.Snapshot()[0].value, CanWrite);
}

TEST_F(EventPump, OneSecondWaitTimesOutWithinBounds)
{
    // Waits placed at different points of the tick cycle; both halves.
    constexpr int kWaits = 4;
    std::vector<FdPair> pairs;
    // Sized up front because the engine keeps pointers to the elements while later waits are
    // placed. The pairs may grow, since only their descriptor numbers are handed over.
    std::vector<Recorder> recs(kWaits);
    std::vector<Clock::time_point> placed(kWaits);
    for (int i = 0; i < kWaits; ++i) {
        pairs.push_back(UnixPair());
        const int kind = i % 2 == 0 ? CanRead : CanWrite;
        // With room in the buffer a write wait would end at once with CanWrite instead of timing
        // out.
        if (kind == CanWrite)
            FillSendBuffer(pairs.back().a.Get());
        // Taken after the filling, which sleeps for about 300 ms and would otherwise count as
        // waiting time.
        placed[i] = Clock::now();
        const int timeoutSec = i == kWaits - 1 ? -7 : 1;  // negative counts as one tick
        ASSERT_EQ(QelEpoll_Listen(pairs.back().a.Get(), kind, &recs[i], &RecordEvent, timeoutSec), 0);
        // Together with the filling before waits 1 and 3, this places the four waits at about 0,
        // 560, 820 and 1380 ms.
        std::this_thread::sleep_for(260ms);
    }
    for (int i = 0; i < kWaits; ++i) {
        ASSERT_TRUE(recs[i].WaitFor(1, 5s)) << i;
        const auto got = recs[i].Snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value, TimeOut);
        EXPECT_TRUE(got[0].onWorker);
        const auto elapsed = got[0].at - placed[i];
        // A wait placed just before a tick must not end on that tick: it has to last its second,
        // less 20 ms of slack. The upper bound leaves room for rounding up to a later tick.
        EXPECT_GE(elapsed, 980ms) << i;
        EXPECT_LE(elapsed, 3s) << i;
    }
}

TEST_F(EventPump, RemoveEndsEveryWaitWithTimeOut)
{
    Recorder reads, writes;
    FdPair pair = UnixPair();
    FillSendBuffer(pair.a.Get());
    QelEpoll_Remove(pair.a.Get(), 2);  // no wait: nothing happens
    // The 30 seconds are far beyond the 2 second limits below, so a TimeOut seen there comes from
    // the removal and not from expiry.
    ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanRead, &reads, &RecordEvent, 30), 0);
    ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanWrite, &writes, &RecordEvent, 30), 0);
    QelEpoll_Remove(pair.a.Get(), 2);
    ASSERT_TRUE(reads.WaitFor(1, 2s));
    ASSERT_TRUE(writes.WaitFor(1, 2s));
    QelEpoll_Remove(pair.a.Get(), 2);  // already removed: no second report
    // Emptying the peer makes room to write and the next byte gives something to read, so a wait
    // left on either half would now report.
    Drain(pair.b.Get());
    ASSERT_EQ(write(pair.b.Get(), "x", 1), 1);  // ready now, but nobody waits
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(reads.Snapshot().size(), 1u);
    ASSERT_EQ(writes.Snapshot().size(), 1u);
    EXPECT_EQ(reads.Snapshot()[0].value, TimeOut);
    EXPECT_EQ(writes.Snapshot()[0].value, TimeOut);
}

TEST_F(EventPump, ReplacedWaitGetsCloseOrErrorAndTheNewOneCompletes)
{
    // Alone on the descriptor, and beside a pending wait of the other half.
    for (bool otherHalfWaits : {false, true}) {
        SCOPED_TRACE(otherHalfWaits);
        Recorder first, second, other;
        FdPair pair = UnixPair();
        FillSendBuffer(pair.a.Get());
        if (otherHalfWaits) {
            ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanWrite, &other, &RecordEvent, 30), 0);
        }
        ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanRead, &first, &RecordEvent, 30), 0);
        // Same descriptor and same half: this displaces the first wait, which must be told so
        // before any data arrives.
        ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanRead, &second, &RecordEvent, 30), 0);
        ASSERT_TRUE(first.WaitFor(1, 2s));
        EXPECT_EQ(first.Snapshot()[0].value, CloseOrError);
        // Only the direction from a to b is full, so b can still send.
        ASSERT_EQ(write(pair.b.Get(), "x", 1), 1);
        ASSERT_TRUE(second.WaitFor(1, 2s));
        EXPECT_EQ(second.Snapshot()[0].value, CanRead);
        if (otherHalfWaits) {
            EXPECT_EQ(other.Snapshot().size(), 0u);  // still waiting for room
            Drain(pair.b.Get());
            ASSERT_TRUE(other.WaitFor(1, 2s));
            EXPECT_EQ(other.Snapshot()[0].value, CanWrite);
        }
        EXPECT_EQ(first.Snapshot().size(), 1u);
    }
}

TEST_F(EventPump, HangUpWithDataPendingEndsBothHalves)
{
    Recorder reads, writes;
    FdPair pair = UnixPair();
    FillSendBuffer(pair.a.Get());
    ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanRead, &reads, &RecordEvent, 30), 0);
    ASSERT_EQ(QelEpoll_Listen(pair.a.Get(), CanWrite, &writes, &RecordEvent, 30), 0);
    // The byte has to be queued before the close: the read half must report CanRead for it, while
    // the write half, which has no room, is ended by the hang-up.
    ASSERT_EQ(write(pair.b.Get(), "x", 1), 1);
    pair.b.Reset();
    ASSERT_TRUE(reads.WaitFor(1, 2s));
    ASSERT_TRUE(writes.WaitFor(1, 2s));
    EXPECT_EQ(reads.Snapshot()[0].value, CanRead);
    EXPECT_EQ(writes.Snapshot()[0].value, CloseOrError);
}

// Sums user and system time over all threads of the process, so a spinning engine loop shows even
// while the test thread sleeps. For example, 1 s 200000 us user and 0 s 300000 us system give 1.5.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(EventPump, PeerHalfCloseEndsOnlyTheReadHalf)
{
    Recorder reads, writes;
    FdPair tcp = TcpPair(4096, 4096);
    FillSendBuffer(tcp.a.Get());
    ASSERT_EQ(QelEpoll_Listen(tcp.a.Get(), CanRead, &reads, &RecordEvent, 30), 0);
    ASSERT_EQ(QelEpoll_Listen(tcp.a.Get(), CanWrite, &writes, &RecordEvent, 30), 0);
    // Ends only the stream from b to a; b can still receive, so the wait for room on a keeps its
    // meaning.
    ASSERT_EQ(shutdown(tcp.b.Get(), SHUT_WR), 0);
    ASSERT_TRUE(reads.WaitFor(1, 10s));
    EXPECT_EQ(reads.Snapshot()[0].value, CanRead);  // end of stream is readable

    // The write half keeps waiting, and the half-close seen once does not
    // wake the loop again and again meanwhile.
    const double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(600ms);
    // A loop woken without pause would burn close to 0.6 s of processor time in this interval,
    // twice the limit.
    EXPECT_LT(CpuSeconds() - cpuBefore, 0.3);
    EXPECT_EQ(writes.Snapshot().size(), 0u);

    // A new read wait on the half-closed socket is told at once again.
    Recorder rereads;
    ASSERT_EQ(QelEpoll_Listen(tcp.a.Get(), CanRead, &rereads, &RecordEvent, 30), 0);
    ASSERT_TRUE(rereads.WaitFor(1, 10s));
    EXPECT_EQ(rereads.Snapshot()[0].value, CanRead);

    // Drained until the room shows: a loaded machine may move the queued
    // bytes over slowly.
    Drain(tcp.b.Get());
    const auto drainedBy = Clock::now() + 10s;
    // Each Drain takes what has arrived and lets more queued bytes follow, so room may take
    // several rounds to show.
    for (int i = 0; i < 1000 && writes.Snapshot().empty() && Clock::now() < drainedBy; ++i) {
        Drain(tcp.b.Get());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(writes.WaitFor(1, 2s));
    EXPECT_EQ(writes.Snapshot()[0].value, CanWrite);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(writes.Snapshot().size(), 1u);
}

TEST_F(EventPump, EdgeWaitEntryIsAnOrdinaryOneShotWaitHere)
{
    FdPair pair = UnixPair();
    const int fd = pair.a.Get();
    ASSERT_EQ(write(pair.b.Get(), "xy", 2), 2);
    Recorder first, second, pending;
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &first, &RecordEvent, 5, 0), 0);
    ASSERT_TRUE(first.WaitFor(1, 3s));
    // Checked right after the report, so the registration must be gone by the time the callback
    // has recorded it.
    EXPECT_EQ(RegisteredMask(fd), std::nullopt);  // its end dropped the registration
    // Nothing was read: a level-triggered wait reports the bytes again.
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &second, &RecordEvent, 5, 1), 0);
    ASSERT_TRUE(second.WaitFor(1, 3s));
    // The last wait must stay pending so that its mask can be read; leftover bytes would end it at
    // once.
    Drain(fd);
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &pending, &RecordEvent, 5, 0), 0);
    EXPECT_EQ(RegisteredMask(fd), 0x40002059u);  // one-shot, level-triggered
    QelEpoll_Remove(fd, 2);
    ASSERT_TRUE(pending.WaitFor(1, 3s));
    std::this_thread::sleep_for(200ms);  // a second report would show by now

    // The two readiness waits differ in their last argument, 0 and 1, yet must end alike; the
    // third is ended by the removal.
    const std::pair<Recorder*, int> expected[] = {{&first, CanRead}, {&second, CanRead}, {&pending, TimeOut}};
    for (const auto& [rec, event] : expected) {
        const auto got = rec->Snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value, event);
        EXPECT_TRUE(got[0].onWorker);
    }
}

}  // namespace
