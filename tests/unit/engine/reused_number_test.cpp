// The classic loop: a closed connection's event that the loop already
// holds in its batch never ends a wait of the connection that took the
// closed one's number.
#include "unit/engine/ReusedNumber.h"

#include "engine/EngineState.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using EngineTest::EnsureEngine;
using EngineTest::FdPair;
using EngineTest::RegisteredMask;
using EngineTest::UnixPair;
using ReusedNumber::Ends;
using ReusedNumber::KeptEnds;
using ReusedNumber::NewWait;
using ReusedNumber::RecordEnd;
using ReusedNumber::Successor;

constexpr uint32_t kFiredOneShot = 0x40000000;  // a one-shot registration that reported

// Holds the engine's lock of a descriptor: the loop thread, which takes it
// for each event it dispatches, stops at that descriptor's event of its
// batch. So one loop thread plays what a busy loop meets at random.
class DescriptorLock {
public:
    explicit DescriptorLock(int fd) : lock_(QelEpollEngine::Engine().Find(fd)->mutex) {}

private:
    std::unique_lock<std::mutex> lock_;
};

// True once the loop has taken fd's one-shot event out of the kernel.
bool Fetched(int fd)
{
    for (int i = 0; i < 500; ++i) {
        if (RegisteredMask(fd) == kFiredOneShot)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Returns once the callbacks of every event the loop held have run: a
// readiness that comes now is dispatched in a later batch, and its
// callback runs after theirs.
void SettleWorkers()
{
    FdPair z = UnixPair();
    Ends& ends = KeptEnds();
    ASSERT_EQ(QelEpoll_Listen(z.a.Get(), CanRead, &ends, &RecordEnd, 30), 0);
    ASSERT_EQ(send(z.b.Get(), "z", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(ends.WaitFor(1, 5s));
}

// A has a read wait pending. The loop is stopped at Y's event; X becomes
// readable, then A's peer closes, and Y is let go: the loop's next wait
// returns [X, A] and it stops at X. Meanwhile A is removed, forgotten and
// closed, B opens on A's number and this thread places B's wait; then X is
// let go and the loop comes to A's event.
void Play(const ReusedNumber::NewWaitCase& next)
{
    const std::string what = std::string("A with a read wait pending, then ") + next.what;
    FdPair y = UnixPair();
    FdPair x = UnixPair();
    FdPair a = UnixPair();
    const int number = a.a.Get();
    Ends& yEnds = KeptEnds();
    Ends& xEnds = KeptEnds();
    Ends& aEnds = KeptEnds();
    ASSERT_EQ(QelEpoll_Listen(y.a.Get(), CanRead, &yEnds, &RecordEnd, 30), 0);
    ASSERT_EQ(QelEpoll_Listen(x.a.Get(), CanRead, &xEnds, &RecordEnd, 30), 0);
    ASSERT_EQ(QelEpoll_Listen(number, CanRead, &aEnds, &RecordEnd, 30), 0);

    std::optional<Successor> b;
    {
        std::optional<DescriptorLock> atX(x.a.Get());
        {
            DescriptorLock atY(y.a.Get());
            ASSERT_EQ(send(y.b.Get(), "y", 1, MSG_NOSIGNAL), 1);
            ASSERT_TRUE(Fetched(y.a.Get())) << what;
            ASSERT_EQ(send(x.b.Get(), "x", 1, MSG_NOSIGNAL), 1);
            a.b.Reset();
        }
        ASSERT_TRUE(Fetched(x.a.Get()) && Fetched(number)) << what << ": X and A in one batch";

        QelEpoll_Remove(number, 2);
        QelEpoll_ForgetClosing(number);
        a.a.Reset();
        b.emplace(next.wait, number);
        ASSERT_EQ(b->PlaceWait(), 0) << what;
    }
    ASSERT_TRUE(xEnds.WaitFor(1, 5s)) << what;
    b->ExpectOnlyItsOwnEnd(SettleWorkers, what);
    const auto aGot = aEnds.Snapshot();
    ASSERT_EQ(aGot.size(), 1u) << what;
    EXPECT_EQ(aGot[0].value, TimeOut) << what << ": A's wait is ended by the removal alone";
}

TEST(ReusedNumber, AClosedConnectionsHeldEventNeverEndsTheWaitOfTheNextOnItsNumber)
{
    EnsureEngine();
    // In this mode a descriptor without a pending wait is out of the epoll
    // set, so only a closed connection with a wait pending leaves an event.
    for (const auto& next : ReusedNumber::kNewWaits)
        if (next.wait != NewWait::FirstEdgeRead)  // a plain read wait here
            Play(next);
}

}  // namespace
