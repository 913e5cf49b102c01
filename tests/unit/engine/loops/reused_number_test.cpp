// A closed connection's event that its loop already holds in the batch it
// works through never ends a wait of the connection that took the closed
// one's number: neither when the closed one had a wait pending nor when
// only its edge-armed registration was left.
#include "unit/engine/ReusedNumber.h"
#include "unit/engine/loops/LoopsEngine.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using EngineTest::FdPair;
using EngineTest::UniqueFd;
using EngineTest::UnixPair;
using LoopsTest::EnsureLoops;
using LoopsTest::kLoops;
using LoopsTest::RunOnLoopAndWait;
using LoopsTest::Settle;
using ReusedNumber::Ends;
using ReusedNumber::KeptEnds;
using ReusedNumber::NewWait;
using ReusedNumber::RecordEnd;
using ReusedNumber::Successor;

// Keeps fd's loop in a posted step until destroyed, so that what becomes
// ready meanwhile comes back from its next wait in one batch.
class LoopHold {
public:
    explicit LoopHold(int fd)
    {
        EXPECT_EQ(QelEpoll_RunOnLoop(fd, &Hold, &state_), 0);
        EXPECT_EQ(state_.holding.get_future().wait_for(5s), std::future_status::ready);
    }
    ~LoopHold()
    {
        state_.release.set_value();
        EXPECT_EQ(left_.wait_for(5s), std::future_status::ready);
    }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

private:
    struct State {
        std::promise<void> holding;
        std::promise<void> release;
        std::promise<void> left;
    };
    static void Hold(void* arg)
    {
        auto* state = static_cast<State*>(arg);
        state->holding.set_value();
        state->release.get_future().wait_for(10s);
        state->left.set_value();
    }

    State state_;
    std::future<void> left_ = state_.left.get_future();
};

// X's wait: its end, on the loop as a callback of the batch, ends A as the
// deferred close does (removal and forgetting there, the close on another
// thread), and another thread opens B on A's number and places B's wait.
// Kept for the process, like every recorder here.
struct EndAndReuse {
    Ends& ends = KeptEnds();
    int number = -1;
    NewWait wait = NewWait::Read;
    UniqueFd closing;  // A
    std::optional<Successor> b;
    int placed = -2;
    bool done = false;
};

void EndAAndPlaceB(int fd, int event, void* udata)
{
    auto* s = static_cast<EndAndReuse*>(udata);
    if (!std::exchange(s->done, true)) {
        QelEpoll_Remove(s->number, 2);
        QelEpoll_ForgetClosing(s->number);
        std::thread other([s] {
            s->closing.Reset();
            s->b.emplace(s->wait, s->number);
            s->placed = s->b->PlaceWait();
        });
        other.join();
    }
    s->ends.Add(ReusedNumber::Ended{fd, event});
}

int ListenEdgeOnLoop(int fd, Ends& ends, bool fresh)
{
    int placed = -2;
    RunOnLoopAndWait(fd, [&] { placed = QelEpoll_ListenEdge(fd, &ends, &RecordEnd, 30, fresh ? 1 : 0); });
    return placed;
}

// A pair whose `a` has had one edge wait end on data, all of it read since:
// its registration is edge-armed and no wait is pending.
FdPair EdgeArmedPair()
{
    FdPair pair = UnixPair();
    Ends& first = KeptEnds();
    EXPECT_EQ(ListenEdgeOnLoop(pair.a.Get(), first, true), 0);
    EXPECT_EQ(send(pair.b.Get(), "a", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(first.WaitFor(1, 5s));
    EngineTest::Drain(pair.a.Get());
    Settle(pair.a.Get());
    return pair;
}

enum class ClosedOne { NoWaitPending, OneShotReadPending, EdgeReadPending };

struct ClosedCase {
    const char* what;
    ClosedOne state;
};

// The loop is held; another descriptor X of it becomes readable, then A's
// peer closes: the loop's next wait returns [X, A]. X's callback ends A
// and B's wait is placed on A's number; then the loop comes to A's event.
void Play(const ClosedCase& closed, const ReusedNumber::NewWaitCase& next)
{
    const std::string what = std::string(closed.what) + ", then " + next.what;
    FdPair a = closed.state == ClosedOne::OneShotReadPending ? UnixPair() : EdgeArmedPair();
    const int number = a.a.Get();
    Ends& aEnds = KeptEnds();
    if (closed.state == ClosedOne::OneShotReadPending) {
        ASSERT_EQ(QelEpoll_Listen(number, CanRead, &aEnds, &RecordEnd, 30), 0) << what;
    } else if (closed.state == ClosedOne::EdgeReadPending) {
        ASSERT_EQ(ListenEdgeOnLoop(number, aEnds, false), 0) << what;
    }

    FdPair x = UnixPair();
    x.a = ReusedNumber::DupOnLoopOf(x.a.Get(), number, kLoops);
    ASSERT_TRUE(x.a.Valid()) << what;
    auto& onX = ReusedNumber::Kept<EndAndReuse>();
    onX.number = number;
    onX.wait = next.wait;
    onX.closing = std::move(a.a);
    ASSERT_EQ(QelEpoll_Listen(x.a.Get(), CanRead, &onX, &EndAAndPlaceB, 30), 0) << what;
    {
        LoopHold hold(number);
        ASSERT_EQ(send(x.b.Get(), "x", 1, MSG_NOSIGNAL), 1);
        a.b.Reset();
    }
    ASSERT_TRUE(onX.ends.WaitFor(1, 5s)) << what;
    ASSERT_TRUE(onX.b.has_value()) << what;
    ASSERT_EQ(onX.placed, 0) << what;

    onX.b->ExpectOnlyItsOwnEnd([number] { Settle(number); }, what);
    const auto aGot = aEnds.Snapshot();
    if (closed.state == ClosedOne::NoWaitPending) {
        EXPECT_TRUE(aGot.empty()) << what;
    } else {
        ASSERT_EQ(aGot.size(), 1u) << what;
        EXPECT_EQ(aGot[0].value, TimeOut) << what << ": A's wait is ended by the removal alone";
    }
    onX.b.reset();
}

TEST(ReusedNumber, AClosedConnectionsHeldEventNeverEndsTheWaitOfTheNextOnItsNumber)
{
    EnsureLoops();
    const ClosedCase closedCases[] = {
        {"A edge-armed with no wait pending (its handler answering)", ClosedOne::NoWaitPending},
        {"A with a one-shot read wait pending", ClosedOne::OneShotReadPending},
        {"A with an edge read wait pending", ClosedOne::EdgeReadPending},
    };
    for (const ClosedCase& closed : closedCases)
        for (const auto& next : ReusedNumber::kNewWaits)
            Play(closed, next);
}

}  // namespace
