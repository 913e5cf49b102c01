/*
 * Checks over real loopback connections that an acceptor with its own accept thread stops when it
 * is closed from the test thread, from its own callback or by its destructor. The tests pass
 * RecordLocal and a shared Sink to the acceptor; the callback records what was accepted while the
 * test thread polls or waits on the recorder. Accepted descriptors belong to the test from then
 * on, so CloseAll closes them once accepting has ended.
 */
#include "NetTestSupport.h"

#include "net/SocketAcceptor_local.h"

using namespace NetTest;
using namespace QelNetEngine;

namespace {

struct LocalAccepted {
    int fd;
    bool blocking;
    uint16_t remotePort;
};

struct Sink {
    Recorder<LocalAccepted> accepted;
    std::shared_ptr<SocketAcceptorBase> closeFromCallback;
};

// The cast is unchecked, so the state passed at registration must be a Sink. The entry is recorded
// before the optional Close, which means a test waiting for that entry can wake while Close is
// still running.
void RecordLocal(int fd, const QelCommon::QelNetAddress& remote, bool, const std::shared_ptr<void>& state)
{
    auto* sink = static_cast<Sink*>(state.get());
    sink->accepted.Add({fd, !IsNonBlocking(fd), remote.Port});
    if (sink->closeFromCallback)
        sink->closeFromCallback->Close();
}

size_t CountOf(Sink& s) { return s.accepted.Snapshot().size(); }

void CloseAll(Sink& s)
{
    for (const auto& a : s.accepted.Snapshot())
        close(a.fd);
}

}  // namespace

TEST(SocketAcceptorLocal, StoppingOneDuplicateLeavesTheOtherAccepting)
{
    EnsureNet();
    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());
    auto sinkA = std::make_shared<Sink>();
    auto sinkB = std::make_shared<Sink>();
    // Each acceptor gets its own duplicate to close, but both refer to one listening socket. The
    // non-blocking flag belongs to that shared socket, so it also shows on the original
    // descriptor.
    auto a = NetCore::AddListener_NoEpoll(dup(listener.Get()), false, &RecordLocal, sinkA);
    auto b = NetCore::AddListener_NoEpoll(dup(listener.Get()), false, &RecordLocal, sinkB);
    EXPECT_TRUE(IsNonBlocking(listener.Get())) << "the shared listening socket is non-blocking";

    std::vector<UniqueFd> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(ConnectTo(port));
    const auto deadline = Clock::now() + 5s;
    while (CountOf(*sinkA) + CountOf(*sinkB) < 10 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Either thread may win any connection, so only the sum is fixed.
    ASSERT_EQ(CountOf(*sinkA) + CountOf(*sinkB), 10u);

    const auto closeStart = Clock::now();
    a->Close();
    EXPECT_LT(Clock::now() - closeStart, 2s) << "Close wakes the accept thread";
    EXPECT_EQ(a->SocketHandle(), 0);
    EXPECT_FALSE(a->IsAccepting());
    // Taken after Close has returned, so any later growth of this count would be an accept by a
    // closed acceptor.
    const size_t aBefore = CountOf(*sinkA);
    const size_t bBefore = CountOf(*sinkB);

    for (int i = 0; i < 10; ++i)
        clients.push_back(ConnectTo(port));
    EXPECT_TRUE(sinkB->accepted.WaitFor(bBefore + 10, 5s));
    EXPECT_EQ(CountOf(*sinkA), aBefore);
    for (const auto& got : sinkB->accepted.Snapshot())
        EXPECT_TRUE(got.blocking) << "accepted descriptors keep the blocking mode";

    b->Close();
    b->Close();
    CloseAll(*sinkA);
    CloseAll(*sinkB);
}

TEST(SocketAcceptorLocal, CloseFromItsOwnCallbackEndsTheThread)
{
    EnsureNet();
    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());
    auto sink = std::make_shared<Sink>();
    auto acceptor = std::make_shared<SocketAcceptor_local>(listener.Release(), false, &RecordLocal, sink);
    // Set before the accept thread starts, because the callback reads this field without a lock.
    sink->closeFromCallback = acceptor;
    acceptor->StartAsyncAccept();
    UniqueFd client = ConnectTo(port);
    ASSERT_TRUE(sink->accepted.WaitFor(1, 5s));
    const auto deadline = Clock::now() + 5s;
    while (acceptor->IsAccepting() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(acceptor->IsAccepting());
    EXPECT_EQ(acceptor->SocketHandle(), 0);
    // The sink holds the acceptor, which was itself given the sink; dropping this reference breaks
    // a possible ownership cycle.
    sink->closeFromCallback.reset();
    CloseAll(*sink);
}

TEST(SocketAcceptorLocal, StartRulesAndDestructorClose)
{
    EnsureNet();
    auto sink = std::make_shared<Sink>();
    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());
    {
        auto acceptor = std::make_shared<SocketAcceptor_local>(listener.Release(), false, &RecordLocal, sink);
        acceptor->StartAsyncAccept();
        acceptor->StartAsyncAccept();  // already accepting: nothing to do
        acceptor->Close();
        EXPECT_THROW(acceptor->StartAsyncAccept(), std::runtime_error);
    }
    {
        // Never started: dropping it closes the descriptor.
        UniqueFd other = LoopbackListener();
        const uint16_t otherPort = PortOf(other.Get());
        { auto idle = std::make_shared<SocketAcceptor_local>(other.Release(), false, &RecordLocal, sink); }
        // A plain socket is used because this connect is expected to fail: nothing listens on the
        // port any more.
        UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(otherPort);
        EXPECT_EQ(connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    }
    (void)port;
}
