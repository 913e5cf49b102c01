// The connection that takes a closed connection's descriptor number, for
// the tests where an event of the closed one is still in its loop's batch
// when the new one's wait is placed: the new connection, the wait it
// places, and what that wait must report (its own readiness, never the
// closed connection's event).
#pragma once

#include "unit/engine/EngineTestSupport.h"
#include "engine/qelepoll_loops.h"

#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ReusedNumber {

using namespace std::chrono_literals;
using EngineTest::UniqueFd;

enum class NewWait { Read, FirstEdgeRead, Write, Connect };

struct NewWaitCase {
    const char* what;
    NewWait wait;
};

inline constexpr NewWaitCase kNewWaits[] = {
    {"a read wait (a hand-shake step)", NewWait::Read},
    {"a connection's first edge read wait", NewWait::FirstEdgeRead},
    {"a write wait (a writer)", NewWait::Write},
    {"a connect wait (an upstream connect)", NewWait::Connect},
};

struct Ended {
    int fd;
    int value;  // the event, or the connect's error
};
using Ends = TestSupport::Recorder<Ended>;

inline void RecordEnd(int fd, int value, void* udata) { static_cast<Ends*>(udata)->Add(Ended{fd, value}); }

// What a wait reports to lives for the process: a wait that a failed check
// left pending may still end after its test.
template <class T>
T& Kept()
{
    static std::deque<T> kept;
    return kept.emplace_back();
}
inline Ends& KeptEnds() { return Kept<Ends>(); }

// Puts fd on `number`, free before fd and `other` were opened: whichever
// of them took it leaves it for fd.
inline void MoveTo(UniqueFd& fd, int number, UniqueFd& other)
{
    if (other.Get() == number)
        other = UniqueFd(fcntl(number, F_DUPFD_CLOEXEC, number + 1));
    if (fd.Get() == number)
        return;
    ASSERT_EQ(dup2(fd.Get(), number), number);
    fd.Reset(number);
}

// A descriptor number at or above `from` that the same loop owns as
// `sameLoopAs` when `loops` loops run (1: any number).
inline UniqueFd DupOnLoopOf(int fd, int sameLoopAs, int loops)
{
    int from = sameLoopAs + loops;
    for (int tries = 0; tries < 1000; ++tries) {
        UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, from));
        if (!copy.Valid())
            break;
        if (copy.Get() % loops == sameLoopAs % loops)
            return copy;
        from = copy.Get() + 1;
        while (from % loops != sameLoopAs % loops)
            ++from;
    }
    ADD_FAILURE() << "no descriptor number on the loop of " << sameLoopAs;
    return UniqueFd();
}

// B: the new connection on the closed one's number, with what it needs
// to be checked.
struct Successor {
    NewWait wait;
    int number;
    UniqueFd fd;        // on `number`
    UniqueFd peer;      // read and write: the other end
    UniqueFd listener;  // connect: the target
    Ends& ends = KeptEnds();

    // Opens B on `number`, which must be free.
    Successor(NewWait w, int n) : wait(w), number(n)
    {
        if (wait == NewWait::Connect) {
            listener = EngineTest::Listener();
            fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(EngineTest::PortOf(listener.Get()));
            const int rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
        } else {
            EngineTest::FdPair pair = EngineTest::UnixPair();
            fd = std::move(pair.a);
            peer = std::move(pair.b);
        }
        MoveTo(fd, number, wait == NewWait::Connect ? listener : peer);
    }

    // Places B's wait, as a thread other than the number's loop does.
    int PlaceWait()
    {
        switch (wait) {
        case NewWait::Read:
            return QelEpoll_Listen(number, CanRead, &ends, &RecordEnd, 30);
        case NewWait::FirstEdgeRead:
            return QelEpoll_ListenEdge(number, &ends, &RecordEnd, 30, 1);
        case NewWait::Write:
            return QelEpoll_Listen(number, CanWrite, &ends, &RecordEnd, 30);
        case NewWait::Connect:
            return QelEpoll_ConnectWait(number, &ends, &RecordEnd, 30);
        }
        return -1;
    }

    // Once `settled` has let every event the loop held be handled: B's wait
    // ended for B's own reason only, once. A read wait is still pending
    // (nothing came for B) and ends on B's first bytes.
    void ExpectOnlyItsOwnEnd(const std::function<void()>& settled, const std::string& what)
    {
        settled();
        if (wait == NewWait::Read || wait == NewWait::FirstEdgeRead) {
            const auto early = ends.Snapshot();
            EXPECT_TRUE(early.empty()) << what << ": B's read wait ended (event " << early.front().value
                                       << ") though nothing came for B";
            if (!early.empty())
                return;
            ASSERT_EQ(send(peer.Get(), "b", 1, MSG_NOSIGNAL), 1);
        }
        ASSERT_TRUE(ends.WaitFor(1, 5s)) << what << ": B's wait never ended";
        settled();
        const auto got = ends.Snapshot();
        ASSERT_EQ(got.size(), 1u) << what;
        EXPECT_EQ(got[0].fd, number) << what;
        const int expected = wait == NewWait::Write ? CanWrite : wait == NewWait::Connect ? 0 : CanRead;
        EXPECT_EQ(got[0].value, expected) << what << (wait == NewWait::Connect ? " (the connect's error)" : "");
    }

    // Ends B's registration as a close does, so later tests start clean.
    ~Successor()
    {
        QelEpoll_Remove(number, 2);
        QelEpoll_ForgetClosing(number);
    }
};

}  // namespace ReusedNumber
