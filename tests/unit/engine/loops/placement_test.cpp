// A descriptor placed on another loop than its number's: its waits (plain,
// edge-armed, timed out, removed), its writer's completion and the steps
// queued for it all run on the placed loop; the choice goes with a removal
// or a forgetting, so the next descriptor of the number, and a registration
// left behind, start from the number's own loop again.
#include "unit/engine/EngineTestSupport.h"
#include "unit/engine/loops/LoopsEngine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using EngineTest::FdPair;
using EngineTest::UnixPair;
using LoopsTest::EnsureLoops;
using LoopsTest::kLoops;
using LoopsTest::Settle;

// Where and how one wait or write ended.
struct End {
    int loop = -2;
    int what = 0;
};

struct Ending {
    std::promise<End> promise;
    std::future<End> future = promise.get_future();

    static void OnEvent(int /*fd*/, int event, void* udata)
    {
        static_cast<Ending*>(udata)->promise.set_value(End{QelEpoll_CurrentLoop(), event});
    }
    static void OnWrite(int /*fd*/, int result, void* udata)
    {
        static_cast<Ending*>(udata)->promise.set_value(End{QelEpoll_CurrentLoop(), result});
    }
    End Get(std::chrono::seconds limit = 5s)
    {
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the wait never ended";
            return {};
        }
        return future.get();
    }
    bool Ended() { return future.wait_for(0s) == std::future_status::ready; }
};

int NumberLoop(int fd) { return fd % kLoops; }
int OtherLoop(int fd) { return (fd + 1) % kLoops; }

int LoopOfStep(int fd)
{
    std::promise<int> ran;
    auto future = ran.get_future();
    EXPECT_EQ(QelEpoll_RunOnLoop(
                  fd, [](void* arg) { static_cast<std::promise<int>*>(arg)->set_value(QelEpoll_CurrentLoop()); },
                  &ran),
              0);
    if (future.wait_for(5s) != std::future_status::ready)
        return -2;
    return future.get();
}

void Send(int fd)
{
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
}

void Drain(int fd)
{
    char buf[256];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

TEST(Placement, EverythingOfAPlacedDescriptorRunsOnItsLoop)
{
    EnsureLoops();
    FdPair pair = UnixPair();
    const int fd = pair.a.Get();
    const int placed = OtherLoop(fd);
    ASSERT_EQ(QelEpoll_LoopOf(fd), NumberLoop(fd));
    ASSERT_EQ(QelEpoll_PlaceOnLoop(fd, placed), 0);
    EXPECT_EQ(QelEpoll_LoopOf(fd), placed);
    EXPECT_EQ(LoopOfStep(fd), placed);

    Ending plain;
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &plain, &Ending::OnEvent, 30), 0);
    // No move while a wait is pending.
    errno = 0;
    EXPECT_EQ(QelEpoll_PlaceOnLoop(fd, NumberLoop(fd)), -1);
    EXPECT_EQ(errno, EBUSY);
    Send(pair.b.Get());
    const End read = plain.Get();
    EXPECT_EQ(read.loop, placed);
    EXPECT_EQ(read.what, CanRead);
    Drain(fd);

    Ending edge;
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &edge, &Ending::OnEvent, 30, 1), 0);
    Send(pair.b.Get());
    EXPECT_EQ(edge.Get().loop, placed);
    Drain(fd);

    Ending timed;
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &timed, &Ending::OnEvent, 1), 0);
    const End timeout = timed.Get(10s);
    EXPECT_EQ(timeout.loop, placed);
    EXPECT_EQ(timeout.what, TimeOut);

    // A write that must wait for room completes on the placed loop.
    std::vector<char> big(4 << 20, 'w');
    Ending written;
    Qel_Tcp_WriteByteAsync(fd, big.data(), big.size(), nullptr, 0, &written, &Ending::OnWrite, 30);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    for (int i = 0; i < 20000 && got < big.size(); ++i) {
        pollfd readable{pair.b.Get(), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 5000), 1);
        const ssize_t n = recv(pair.b.Get(), buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, big.size());
    const End write = written.Get();
    EXPECT_EQ(write.loop, placed);
    EXPECT_EQ(write.what, 0);

    Ending removed;
    ASSERT_EQ(QelEpoll_Listen(fd, CanRead, &removed, &Ending::OnEvent, 30), 0);
    QelEpoll_Remove(fd, 2);
    const End end = removed.Get();
    EXPECT_EQ(end.loop, placed);  // ends where it waited
    EXPECT_EQ(end.what, TimeOut);
    EXPECT_EQ(QelEpoll_LoopOf(fd), NumberLoop(fd));
}

TEST(Placement, TheChoiceEndsWithTheDescriptorAndANewOneStartsOnItsNumbersLoop)
{
    EnsureLoops();
    FdPair first = UnixPair();
    const int number = first.a.Get();
    ASSERT_EQ(QelEpoll_PlaceOnLoop(number, OtherLoop(number)), 0);
    // An edge-armed registration stays in the placed loop's set between
    // waits; then the descriptor is closed as a connection is.
    Ending armed;
    ASSERT_EQ(QelEpoll_ListenEdge(number, &armed, &Ending::OnEvent, 30, 1), 0);
    Send(first.b.Get());
    EXPECT_EQ(armed.Get().loop, OtherLoop(number));
    QelEpoll_Remove(number, 2);
    QelEpoll_ForgetClosing(number);
    first.a.Reset();
    first.b.Reset();

    FdPair second = UnixPair();
    ASSERT_EQ(second.a.Get(), number) << "the number was not reused";
    EXPECT_EQ(QelEpoll_LoopOf(number), NumberLoop(number));
    Ending plain;
    ASSERT_EQ(QelEpoll_ListenEdge(number, &plain, &Ending::OnEvent, 30, 1), 0);
    Send(second.b.Get());
    const End end = plain.Get();
    EXPECT_EQ(end.loop, NumberLoop(number));
    EXPECT_EQ(end.what, CanRead);
    Drain(number);
    Settle(number);
    QelEpoll_Remove(number, 2);
    QelEpoll_ForgetClosing(number);
}

TEST(Placement, ARegistrationMovesWithItsDescriptorAndEachWaitEndsOnce)
{
    EnsureLoops();
    FdPair pair = UnixPair();
    const int fd = pair.a.Get();
    // Registered with the number's loop, edge-armed and idle, then moved.
    Ending before;
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &before, &Ending::OnEvent, 30, 1), 0);
    Send(pair.b.Get());
    EXPECT_EQ(before.Get().loop, NumberLoop(fd));
    Drain(fd);
    ASSERT_EQ(QelEpoll_PlaceOnLoop(fd, OtherLoop(fd)), 0);

    // Readiness that comes while no wait is pending reaches the next wait,
    // on the new loop, once.
    Send(pair.b.Get());
    Settle(fd);
    Ending after;
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &after, &Ending::OnEvent, 30, 0), 0);
    const End end = after.Get();
    EXPECT_EQ(end.loop, OtherLoop(fd));
    EXPECT_EQ(end.what, CanRead);
    Drain(fd);
    Ending idle;
    ASSERT_EQ(QelEpoll_ListenEdge(fd, &idle, &Ending::OnEvent, 30, 0), 0);
    Settle(fd);
    Settle(fd + kLoops);  // a number of the old loop: it delivers nothing of fd
    EXPECT_FALSE(idle.Ended());
    Send(pair.b.Get());
    EXPECT_EQ(idle.Get().loop, OtherLoop(fd));
    QelEpoll_Remove(fd, 2);
    QelEpoll_ForgetClosing(fd);
}

TEST(Placement, RefusedPlacements)
{
    EnsureLoops();
    errno = 0;
    EXPECT_EQ(QelEpoll_PlaceOnLoop(-1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(QelEpoll_PlaceOnLoop(5, kLoops), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(QelEpoll_PlaceOnLoop(5, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(QelEpoll_LoopOf(-1), -1);
}

}  // namespace
