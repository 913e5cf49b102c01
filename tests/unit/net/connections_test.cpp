/*
 * Tests the process-wide connection counts and the background closing of sockets. The counter
 * keeps a total beside per-address numbers, and descriptors held for other uses are added through
 * scoped objects. SocketCloseHelper takes over a descriptor and closes it later on its own
 * threads, so those tests watch the peer's end of the connection to learn when it is gone.
 */
#include "NetTestSupport.h"

#include "net/QelSocketConnCounter.h"
#include "net/SocketCloseHelper.h"

#include <poll.h>

using namespace NetTest;
using namespace QelNetEngine;
using QelNetEngine::Sockets::QelSocketConnCounter;
using QelNetEngine::Sockets::SocketCloseHelper;

TEST(QelSocketConnCounter, CountsPerAddressWithinOneBucket)
{
    const uint64_t first = 0x0a00000100000000ull + 77;
    // Keys that lie kBuckets apart have the same remainder modulo kBuckets, so the two addresses
    // can share a bucket and must still be counted apart.
    const uint64_t sameBucket = first + QelSocketConnCounter::kBuckets;
    const int total = QelSocketConnCounter::Count();

    for (int i = 0; i < 3; ++i)
        QelSocketConnCounter::Add(first);
    QelSocketConnCounter::Add(sameBucket);
    EXPECT_EQ(QelSocketConnCounter::Count(), total + 4);

    QelSocketConnCounter::Del(first);
    EXPECT_EQ(QelSocketConnCounter::GetConnections(first), 2);
    EXPECT_EQ(QelSocketConnCounter::GetConnections(sameBucket), 1);

    QelSocketConnCounter::Del(sameBucket);
    EXPECT_EQ(QelSocketConnCounter::GetConnections(sameBucket), 0);
    EXPECT_EQ(QelSocketConnCounter::GetConnections(first), 2);

    QelSocketConnCounter::Del(sameBucket);  // no longer counted: no change
    QelSocketConnCounter::Del(0);
    // Four were added and two removed. Deleting an address that has no count left, or address 0,
    // must not lower the total.
    EXPECT_EQ(QelSocketConnCounter::Count(), total + 2);
    QelSocketConnCounter::Del(first);
    QelSocketConnCounter::Del(first);
    EXPECT_EQ(QelSocketConnCounter::GetConnections(first), 0);
    EXPECT_EQ(QelSocketConnCounter::Count(), total);
}

TEST(QelSocketConnCounter, HeldDescriptorsCountBesideConnections)
{
    const int held = QelSocketConnCounter::Held();
    const int descriptors = QelSocketConnCounter::Descriptors();
    {
        Sockets::HeldDescriptor file;
        Sockets::HeldDescriptor upstream;
        EXPECT_EQ(QelSocketConnCounter::Held(), held + 2);
        EXPECT_EQ(QelSocketConnCounter::Descriptors(), descriptors + 2);
        QelSocketConnCounter::Add(0x0a00000100000000ull + 99);
        // Two held descriptors plus one connection; the held ones drop out again when their
        // objects leave the scope.
        EXPECT_EQ(QelSocketConnCounter::Descriptors(), descriptors + 3);
        QelSocketConnCounter::Del(0x0a00000100000000ull + 99);
    }
    EXPECT_EQ(QelSocketConnCounter::Held(), held);
    EXPECT_EQ(QelSocketConnCounter::Descriptors(), descriptors);
}

TEST(QelSocketConnCounter, TotalNeverGoesBelowZero)
{
    const int saved = QelSocketConnCounter::Count();
    QelSocketConnCounter::SetCount(0);
    QelSocketConnCounter::Add(991);
    // The total is forced to 0 while 991 still has an entry, so the Del below would take it to -1
    // without a lower bound.
    QelSocketConnCounter::SetCount(0);
    QelSocketConnCounter::Del(991);
    EXPECT_EQ(QelSocketConnCounter::Count(), 0);
    QelSocketConnCounter::SetCount(saved);
}

TEST(SocketCloseHelper, ClosersFollowTheProcessorCount)
{
    EXPECT_EQ(SocketCloseHelper::MaxClosers(1), 1);
    EXPECT_EQ(SocketCloseHelper::MaxClosers(8), 4);
    // Half the processors would be 32 here, so the count grows more slowly or is capped; with 8
    // processors it is 4.
    EXPECT_EQ(SocketCloseHelper::MaxClosers(64), 16);
}

namespace {

// True once the peer's socket is gone for good: after its end of stream, a
// write from this side is answered with a reset.
bool PeerClosed(int client, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // MSG_NOSIGNAL turns the write to a closed connection into EPIPE; without it SIGPIPE would
        // end the test process.
        if (send(client, "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == -1 && (errno == EPIPE || errno == ECONNRESET))
            return true;
        pollfd p{client, POLLIN, 0};
        poll(&p, 1, 50);
        char buf[64];
        // A reset may arrive between two sends, in which case this receive is the call that
        // reports it. End of stream alone returns 0 and keeps the loop going, since a half-closed
        // peer still holds its descriptor.
        if (recv(client, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == ECONNRESET)
            return true;
    }
    return false;
}

}  // namespace

TEST(SocketCloseHelper, HalfClosesAndThenClosesOnce)
{
    EnsureNet();
    for (bool isclosed : {false, true}) {
        SCOPED_TRACE(isclosed ? "already closed" : "connected");
        TcpPair pair = MakeTcpPair();
        const int fd = pair.server.Release();
        SocketCloseHelper::Add(fd, isclosed, false);
        if (!isclosed) {
            char c;
            pollfd p{pair.client.Get(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            EXPECT_EQ(recv(pair.client.Get(), &c, 1, 0), 0) << "the peer sees the end of stream";
        }
        EXPECT_TRUE(PeerClosed(pair.client.Get(), 8s));

        // The number is free again; whoever takes it next keeps it.
        UniqueFd next(open("/dev/null", O_RDONLY));
        std::this_thread::sleep_for(300ms);
        EXPECT_NE(fcntl(next.Get(), F_GETFD), -1) << "closed a second time";
    }
}

TEST(SocketCloseHelper, LowDescriptorsAreLeftAlone)
{
    // Descriptors 0 and 2 are standard input and standard error. The helper works in the
    // background, hence the pause before checking that both are still open.
    SocketCloseHelper::Add(2, false, false);
    SocketCloseHelper::Add(0, true, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(SocketCloseHelper, ManyDescriptorsAllClose)
{
    EnsureNet();
    std::vector<TcpPair> pairs;
    for (int i = 0; i < 60; ++i)
        pairs.push_back(MakeTcpPair());
    // All are queued before the first wait, so the closers have many descriptors pending at once.
    for (auto& p : pairs)
        SocketCloseHelper::Add(p.server.Release(), false, false);
    for (auto& p : pairs)
        EXPECT_TRUE(PeerClosed(p.client.Get(), 8s));
    EXPECT_GE(SocketCloseHelper::CloserCount(), 1);
}
