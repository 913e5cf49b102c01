// Edge-armed read waits of the inline mode: the registration stays armed
// between waits, readiness that comes while no wait is pending ends the
// next wait at once (on the loop, never inside the call), each wait ends
// once, and what was kept never passes to a new descriptor of the number.
#include "unit/engine/EngineTestSupport.h"
#include "unit/engine/loops/LoopsEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using EngineTest::Drain;
using EngineTest::FdPair;
using EngineTest::RegisteredMask;
using EngineTest::UniqueFd;
using EngineTest::UnixPair;
using LoopsTest::EnsureLoops;
using LoopsTest::RunOnLoopAndWait;
using LoopsTest::Settle;

constexpr uint32_t kEdgeReadMask = 0x80002059;   // IN RDNORM ERR HUP RDHUP, edge-triggered
constexpr uint32_t kLevelReadMask = 0x40002059;  // the same bits, one-shot
constexpr uint32_t kOneShot = 0x40000000;
constexpr uint32_t kEdgeTriggered = 0x80000000;
constexpr uint32_t kOut = 0x4;

std::atomic<bool> g_insideListen{false};

struct Ended {
    int fd;
    int event;
    bool onOwnLoop;
    bool insideListen;
};
using Ends = TestSupport::Recorder<Ended>;

void Record(int fd, int event, void* udata)
{
    const bool onOwnLoop = LoopsTest::OnLoopThread() && QelEpoll_CurrentLoop() == fd % LoopsTest::kLoops;
    static_cast<Ends*>(udata)->Add(Ended{fd, event, onOwnLoop, g_insideListen.load()});
}

// Places an edge wait from fd's own loop, as a connection does, marking
// the call so a callback run inside it shows.
int ListenEdgeOnLoop(int fd, Ends& ends, bool fresh)
{
    int placed = -2;
    RunOnLoopAndWait(fd, [&] {
        g_insideListen = true;
        placed = QelEpoll_ListenEdge(fd, &ends, &Record, 30, fresh ? 1 : 0);
        g_insideListen = false;
    });
    return placed;
}

void Send(int fd, const std::string& text)
{
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A pair whose `a` has had one edge wait end on data, all of it read: its
// registration is edge-armed and no wait is pending.
FdPair ArmedPair()
{
    FdPair pair = UnixPair();
    Ends first;
    EXPECT_EQ(ListenEdgeOnLoop(pair.a.Get(), first, true), 0);
    Send(pair.b.Get(), "x");
    EXPECT_TRUE(first.WaitFor(1, 3s));
    Drain(pair.a.Get());
    Settle(pair.a.Get());
    return pair;
}

void ExpectEndedOnce(Ends& ends, int fd, int event, const char* what)
{
    std::this_thread::sleep_for(200ms);  // a second end would show by now
    const auto got = ends.Snapshot();
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0].fd, fd) << what;
    EXPECT_EQ(got[0].event, event) << what;
    EXPECT_TRUE(got[0].onOwnLoop) << what;
    EXPECT_FALSE(got[0].insideListen) << what;
}

// Puts the pair's `a` on descriptor number `number` (closed before): a new
// connection that reuses a closed one's number.
void OnNumber(FdPair& pair, int number)
{
    if (pair.b.Get() == number)  // the peer is not the one to land there
        pair.b = UniqueFd(fcntl(number, F_DUPFD_CLOEXEC, number + 1));
    if (pair.a.Get() == number)
        return;
    EXPECT_EQ(dup2(pair.a.Get(), number), number);
    pair.a.Reset(number);
}

TEST(EdgeWaits, RegistrationStaysArmedAndEachWaitEndsOnceOnNewData)
{
    EnsureLoops();
    FdPair pair = UnixPair();
    const int fd = pair.a.Get();
    Ends first;
    ASSERT_EQ(ListenEdgeOnLoop(fd, first, true), 0);
    EXPECT_EQ(RegisteredMask(fd), kEdgeReadMask);
    EXPECT_FALSE(first.WaitFor(1, 200ms));  // nothing to read yet
    Send(pair.b.Get(), "x");
    ASSERT_TRUE(first.WaitFor(1, 3s));
    ExpectEndedOnce(first, fd, CanRead, "first wait");

    // Read empty, no wait pending: the registration is still there, armed.
    Drain(fd);
    Settle(fd);
    EXPECT_EQ(RegisteredMask(fd), kEdgeReadMask);

    Ends second;
    ASSERT_EQ(ListenEdgeOnLoop(fd, second, false), 0);
    EXPECT_FALSE(second.WaitFor(1, 200ms));  // nothing came meanwhile
    Send(pair.b.Get(), "y");
    ASSERT_TRUE(second.WaitFor(1, 3s));
    ExpectEndedOnce(second, fd, CanRead, "second wait");
    EXPECT_EQ(RegisteredMask(fd), kEdgeReadMask);
    QelEpoll_Remove(fd, 2);
}

TEST(EdgeWaits, ReadinessWhileNoWaitIsPendingEndsTheNextWaitAtOnce)
{
    EnsureLoops();
    struct Case {
        const char* what;
        void (*peer)(FdPair&);
        bool lasts;  // the socket stays readable (at its end) once read empty
    };
    const Case cases[] = {
        {"data", [](FdPair& p) { Send(p.b.Get(), "more"); }, false},
        {"the peer's end of stream", [](FdPair& p) { shutdown(p.b.Get(), SHUT_WR); }, true},
        {"the peer's close", [](FdPair& p) { p.b.Reset(); }, true},
        {"data, then the peer's close",
         [](FdPair& p) {
             Send(p.b.Get(), "last");
             p.b.Reset();
         },
         true},
    };
    for (const Case& c : cases) {
        FdPair pair = ArmedPair();
        const int fd = pair.a.Get();
        c.peer(pair);
        Settle(fd);  // the loop has taken the readiness, with no wait pending

        Ends kept;
        ASSERT_EQ(ListenEdgeOnLoop(fd, kept, false), 0) << c.what;
        ASSERT_TRUE(kept.WaitFor(1, 3s)) << c.what;
        ExpectEndedOnce(kept, fd, CanRead, c.what);

        // Read empty: new data waits for news, while an end of stream is
        // found again at once, as often as it is waited for.
        Drain(fd);
        for (int again = 0; again < (c.lasts ? 2 : 1); ++again) {
            Ends next;
            ASSERT_EQ(ListenEdgeOnLoop(fd, next, false), 0) << c.what;
            if (c.lasts) {
                ASSERT_TRUE(next.WaitFor(1, 3s)) << c.what;
                ExpectEndedOnce(next, fd, CanRead, c.what);
                continue;
            }
            EXPECT_FALSE(next.WaitFor(1, 200ms)) << c.what;
            QelEpoll_Remove(fd, 2);
            ASSERT_TRUE(next.WaitFor(1, 3s)) << c.what;
            ExpectEndedOnce(next, fd, TimeOut, c.what);
        }
        QelEpoll_Remove(fd, 2);
    }
}

TEST(EdgeWaits, APeersEndThatCameWithTheLastBytesIsSeenAfterAShortRead)
{
    EnsureLoops();
    for (int round = 0; round < 3; ++round) {
        FdPair pair = ArmedPair();
        const int fd = pair.a.Get();
        Ends first;
        ASSERT_EQ(ListenEdgeOnLoop(fd, first, false), 0);
        // Sent from fd's own loop, the bytes and the close make one event.
        RunOnLoopAndWait(fd, [&] {
            Send(pair.b.Get(), "last");
            pair.b.Reset();
        });
        ASSERT_TRUE(first.WaitFor(1, 3s));
        // One receive takes the bytes and comes back short, the end unseen.
        char buf[64];
        const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_TRUE(got == 4 || got == 0) << got;
        Ends afterShortRead;
        ASSERT_EQ(ListenEdgeOnLoop(fd, afterShortRead, false), 0);
        ASSERT_TRUE(afterShortRead.WaitFor(1, 3s)) << "round " << round << ": the end was lost";
        ExpectEndedOnce(afterShortRead, fd, CanRead, "wait after a short read");
        EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
        QelEpoll_Remove(fd, 2);
    }
}

TEST(EdgeWaits, ReplacedAndRemovedWaitsEndAsBefore)
{
    EnsureLoops();
    FdPair pair = ArmedPair();
    const int fd = pair.a.Get();
    Ends replaced, replacing;
    ASSERT_EQ(ListenEdgeOnLoop(fd, replaced, false), 0);
    ASSERT_EQ(ListenEdgeOnLoop(fd, replacing, false), 0);
    ASSERT_TRUE(replaced.WaitFor(1, 3s));
    ExpectEndedOnce(replaced, fd, CloseOrError, "replaced wait");
    Send(pair.b.Get(), "x");
    ASSERT_TRUE(replacing.WaitFor(1, 3s));
    ExpectEndedOnce(replacing, fd, CanRead, "replacing wait");

    // A removal ends a pending wait with TimeOut.
    Drain(fd);
    Ends removed;
    ASSERT_EQ(ListenEdgeOnLoop(fd, removed, false), 0);
    QelEpoll_Remove(fd, 2);
    ASSERT_TRUE(removed.WaitFor(1, 3s));
    ExpectEndedOnce(removed, fd, TimeOut, "removed wait");

    // With no wait pending it drops what was kept: read meanwhile, the
    // byte that came no longer ends the next wait.
    Ends rearmed;
    ASSERT_EQ(ListenEdgeOnLoop(fd, rearmed, false), 0);
    Send(pair.b.Get(), "y");
    ASSERT_TRUE(rearmed.WaitFor(1, 3s));
    Drain(fd);
    Send(pair.b.Get(), "z");
    Settle(fd);
    QelEpoll_Remove(fd, 2);
    Drain(fd);
    Ends after;
    ASSERT_EQ(ListenEdgeOnLoop(fd, after, false), 0);
    EXPECT_FALSE(after.WaitFor(1, 200ms));
    Send(pair.b.Get(), "w");
    ASSERT_TRUE(after.WaitFor(1, 3s));
    ExpectEndedOnce(after, fd, CanRead, "wait after a removal");
    QelEpoll_Remove(fd, 2);

    // A short time-out ends an armed wait as any other.
    Drain(fd);
    Ends timed;
    RunOnLoopAndWait(fd, [&] { ASSERT_EQ(QelEpoll_ListenEdge(fd, &timed, &Record, -1, 0), 0); });
    ASSERT_TRUE(timed.WaitFor(1, 5s));
    ExpectEndedOnce(timed, fd, TimeOut, "timed-out wait");
    EXPECT_EQ(RegisteredMask(fd), kEdgeReadMask);
}

TEST(EdgeWaits, AWriteWaitOnAnArmedRegistrationSeesTheSocketAsItIs)
{
    EnsureLoops();
    FdPair pair = ArmedPair();
    const int fd = pair.a.Get();
    Ends writable;
    ASSERT_EQ(QelEpoll_Listen(fd, CanWrite, &writable, &Record, 30), 0);
    ASSERT_TRUE(writable.WaitFor(1, 3s));
    ExpectEndedOnce(writable, fd, CanWrite, "write wait");
    EXPECT_EQ(RegisteredMask(fd), kEdgeReadMask | kOut);  // still edge-armed

    pair.b.Reset();
    Settle(fd);
    Ends broken;
    ASSERT_EQ(QelEpoll_Listen(fd, CanWrite, &broken, &Record, 30), 0);
    ASSERT_TRUE(broken.WaitFor(1, 3s));
    ExpectEndedOnce(broken, fd, CloseOrError, "write wait after the peer's close");
    Ends reader;
    ASSERT_EQ(ListenEdgeOnLoop(fd, reader, false), 0);
    ASSERT_TRUE(reader.WaitFor(1, 3s));
    ExpectEndedOnce(reader, fd, CanRead, "read wait after the peer's close");
    QelEpoll_Remove(fd, 2);
}

TEST(EdgeWaits, WhatWasKeptNeverPassesToANewDescriptorOfTheNumber)
{
    EnsureLoops();
    enum class Before { ForgetClosing, Remove, Nothing };
    struct Case {
        const char* what;
        Before before;
        bool fresh;  // the new connection's first wait registers anew
    };
    const Case cases[] = {
        {"forgotten before its close", Before::ForgetClosing, false},
        {"removed before its close", Before::Remove, false},
        {"closed unannounced, fresh first wait", Before::Nothing, true},
        {"forgotten, fresh first wait", Before::ForgetClosing, true},
    };
    for (const Case& c : cases) {
        FdPair old = ArmedPair();
        const int number = old.a.Get();
        // Data and the peer's close come while no wait is pending: kept.
        Send(old.b.Get(), "stale");
        old.b.Reset();
        Settle(number);
        if (c.before == Before::ForgetClosing)
            QelEpoll_ForgetClosing(number);
        else if (c.before == Before::Remove)
            QelEpoll_Remove(number, 2);
        old.a.Reset();

        FdPair fresh = UnixPair();
        OnNumber(fresh, number);
        Ends first;
        ASSERT_EQ(ListenEdgeOnLoop(number, first, c.fresh), 0) << c.what;
        EXPECT_FALSE(first.WaitFor(1, 300ms)) << c.what << ": ended by the old connection's readiness";
        EXPECT_EQ(RegisteredMask(number), kEdgeReadMask) << c.what;
        Send(fresh.b.Get(), "new");
        ASSERT_TRUE(first.WaitFor(1, 3s)) << c.what << ": the new connection is not watched";
        ExpectEndedOnce(first, number, CanRead, c.what);
        char got[8] = {};
        EXPECT_EQ(recv(number, got, sizeof got, MSG_DONTWAIT), 3) << c.what;
        EXPECT_EQ(std::string(got), "new") << c.what;
        QelEpoll_Remove(number, 2);
        QelEpoll_ForgetClosing(number);
    }
}

TEST(EdgeWaits, OrdinaryWaitsStayOneShotAndLevelTriggered)
{
    EnsureLoops();
    FdPair pair = UnixPair();
    const int fd = pair.a.Get();
    Send(pair.b.Get(), "unread");
    Ends first, second;
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &first, &Record, 30), 0);
    ASSERT_TRUE(first.WaitFor(1, 3s));
    ExpectEndedOnce(first, fd, CanRead, "first one-shot wait");
    EXPECT_EQ(RegisteredMask(fd), kOneShot);  // fired, disarmed
    // Nothing was read: a level-triggered wait reports the bytes again.
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &second, &Record, 30), 0);
    ASSERT_TRUE(second.WaitFor(1, 3s));
    ExpectEndedOnce(second, fd, CanRead, "second one-shot wait");

    // An ordinary read wait on an edge-armed registration makes it one-shot
    // again, and sees the bytes that are there.
    Ends edge, level;
    ASSERT_EQ(ListenEdgeOnLoop(fd, edge, false), 0);
    ASSERT_TRUE(edge.WaitFor(1, 3s));
    ExpectEndedOnce(edge, fd, CanRead, "edge wait");
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &level, &Record, 30), 0);
    ASSERT_TRUE(level.WaitFor(1, 3s));
    ExpectEndedOnce(level, fd, CanRead, "one-shot wait after an edge one");
    const std::optional<uint32_t> mask = RegisteredMask(fd);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(*mask & (kOneShot | kEdgeTriggered), kOneShot);
    Drain(fd);
    Ends pending;
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &pending, &Record, 30), 0);
    EXPECT_EQ(RegisteredMask(fd), kLevelReadMask);
    QelEpoll_Remove(fd, 2);
    ASSERT_TRUE(pending.WaitFor(1, 3s));
    ExpectEndedOnce(pending, fd, TimeOut, "removed one-shot wait");
}

}  // namespace
