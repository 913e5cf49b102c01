/*
 * Drives the epoll listener over real loopback connections, through NetCore's add and remove calls
 * and directly on a SocketAcceptor_epoll. The accept callbacks are free functions without a
 * context argument, so results reach the running test through globals: RecordAccept fills the
 * recorder that g_accepted points to, CountStray only counts and closes. A test that records sets
 * g_accepted before adding its listener and clears it after removing that listener, because the
 * recorder is a local of the test.
 */
#include "NetTestSupport.h"

#include "net/SocketAcceptor_epoll.h"

#include <atomic>
#include <set>
#include <poll.h>
#include <sys/resource.h>

using namespace NetTest;
using namespace QelNetEngine;

namespace {

// One accepted connection as the callback saw it. The descriptor is a plain number with no owner,
// so the test that reads the record must close it.
struct Accepted {
    int fd;
    uint16_t remotePort;
    bool nonBlocking;
    bool isSsl;
};

Recorder<Accepted>* g_accepted = nullptr;

// The callback owns the descriptor it is given: it either passes it on in the record or closes it
// here. The non-blocking flag is read now, while the number surely still belongs to this
// connection.
void RecordAccept(int fd, bool isSsl, const QelCommon::QelNetAddress& remote)
{
    if (g_accepted)
        g_accepted->Add({fd, remote.Port, IsNonBlocking(fd), isSsl});
    else
        close(fd);
}

std::atomic<int> g_strayCalls{0};
void CountStray(int fd, bool, const QelCommon::QelNetAddress&)
{
    g_strayCalls.fetch_add(1);
    close(fd);
}

// A client's own port is the remote port on the accepting side, which is how the two ends are
// matched.
uint16_t LocalPortOf(int fd) { return PortOf(fd); }

// True only for ECONNREFUSED; any other failure counts as false, as does a successful connect.
bool ConnectionRefused(uint16_t port)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 && errno == ECONNREFUSED;
}

}  // namespace

TEST(SocketAcceptorEpoll, AcceptsABurstOfLoopbackConnections)
{
    EnsureNet();
    Recorder<Accepted> accepted;
    g_accepted = &accepted;
    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());

    // More than one event's worth of connections waits before the start.
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 40; ++i)
        clients.push_back(ConnectTo(port));
    const int fd = listener.Release();
    // The `true` has to come back as isSsl in each record. The clients never start a handshake, so
    // accepting must not wait for one.
    NetCore::AddListener_epoll(fd, true, &RecordAccept);
    for (int i = 0; i < 60; ++i)
        clients.push_back(ConnectTo(port));

    // 40 connections from the backlog plus 60 made after the start. The clients all stay open, so
    // their ports differ and can be compared as a set.
    ASSERT_TRUE(accepted.WaitFor(100, 10s)) << accepted.Snapshot().size();
    std::set<uint16_t> expectedPorts;
    for (auto& c : clients)
        expectedPorts.insert(LocalPortOf(c.Get()));
    std::set<uint16_t> seenPorts;
    for (const Accepted& a : accepted.Snapshot()) {
        EXPECT_TRUE(a.nonBlocking);
        EXPECT_TRUE(a.isSsl);
        seenPorts.insert(a.remotePort);
        close(a.fd);
    }
    EXPECT_EQ(seenPorts, expectedPorts);

    NetCore::RemoveListener(fd);
    // The kernel completes connects on a listening socket even if nobody accepts, so a refusal
    // shows that the socket itself is closed, not just unwatched.
    EXPECT_TRUE(ConnectionRefused(port));
    NetCore::RemoveListener(fd);  // no longer listed: nothing happens
    g_accepted = nullptr;
}

TEST(SocketAcceptorEpoll, StartTwiceAndStartAfterCloseThrowTheirMessages)
{
    EnsureNet();
    UniqueFd listener = LoopbackListener();
    auto acceptor = std::make_shared<SocketAcceptor_epoll>(listener.Release(), false, &CountStray);
    EXPECT_TRUE(IsNonBlocking(acceptor->SocketHandle()));
    acceptor->StartAsyncAccept();
    EXPECT_TRUE(acceptor->IsAccepting());
    try {
        acceptor->StartAsyncAccept();
        FAIL();
    } catch (const std::runtime_error& e) {
        // Compared exactly, spelling included: this text and the acceptor's message must change
        // together.
        EXPECT_STREQ(e.what(), "AsyncAccept is runing.");
    }
    acceptor->Close();
    // A closed acceptor reports handle 0, not -1.
    EXPECT_EQ(acceptor->SocketHandle(), 0);
    EXPECT_FALSE(acceptor->IsAccepting());
    acceptor->Close();

    auto closed = std::make_shared<SocketAcceptor_epoll>(LoopbackListener().Release(), false, &CountStray);
    closed->Close();
    try {
        closed->StartAsyncAccept();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "QelNetEngine.SocketAcceptor.StartAsyncAccept: Socket file handle verification failed. ");
    }
}

TEST(SocketAcceptorEpoll, AReusedDescriptorNumberReachesOnlyItsNewListener)
{
    EnsureNet();
    Recorder<Accepted> accepted;
    g_accepted = &accepted;
    g_strayCalls = 0;
    for (int round = 0; round < 10; ++round) {
        UniqueFd first = LoopbackListener();
        const int fd = first.Release();
        NetCore::AddListener_epoll(fd, false, &CountStray);
        NetCore::RemoveListener(fd);

        // The kernel hands out the lowest free number, so a registration left over from the first
        // listener would show up as a CountStray call.
        UniqueFd second = LoopbackListener();  // usually takes the same number
        const uint16_t port = PortOf(second.Get());
        const int fd2 = second.Release();
        NetCore::AddListener_epoll(fd2, false, &RecordAccept);
        UniqueFd client = ConnectTo(port);
        // The recorder is not emptied between rounds: round 0 waits for 1 record, round 9 for 10.
        ASSERT_TRUE(accepted.WaitFor(static_cast<size_t>(round + 1), 5s));
        NetCore::RemoveListener(fd2);
    }
    for (const Accepted& a : accepted.Snapshot())
        close(a.fd);
    EXPECT_EQ(g_strayCalls.load(), 0);
    g_accepted = nullptr;
}

TEST(SocketAcceptorEpoll, ClosingWhileConnectionsArriveIsClean)
{
    EnsureNet();
    for (int round = 0; round < 20; ++round) {
        UniqueFd listener = LoopbackListener();
        const uint16_t port = PortOf(listener.Get());
        const int fd = listener.Release();
        NetCore::AddListener_epoll(fd, false, &CountStray);
        std::atomic<bool> stop{false};
        std::thread clients([&] {
            for (int i = 0; i < 50 && !stop; ++i) {
                UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(port);
                if (connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                    break;
            }
        });
        // Moves the removal through the burst: delays of 0 to 4 ms, each used in four of the 20
        // rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        NetCore::RemoveListener(fd);
        stop = true;
        // The thread uses `stop` and `port` by reference, so it must end before the round does.
        clients.join();
    }
    NetCore::CloseAllListens();
}

TEST(SocketAcceptorEpoll, OutOfDescriptorsPausesAndResumes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need descriptors; they fail once all are used.
    GTEST_SKIP() << "needs every descriptor number in use";
#endif
    EnsureNet();
    Recorder<Accepted> accepted;
    g_accepted = &accepted;
    Recorder<std::string> log;
    NetCore::SetLogOutputFunction([&](const std::string& line) { log.Add(line); });

    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());
    const int fd = listener.Release();
    NetCore::AddListener_epoll(fd, false, &RecordAccept);
    std::vector<UniqueFd> clients;
    // Created before the limit drops, so that connecting later needs no new descriptor in this
    // process.
    for (int i = 0; i < 3; ++i)
        clients.emplace_back(socket(AF_INET, SOCK_STREAM, 0));

    // Use up every descriptor number below a lowered limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int i = 0; i < 4096; ++i)
        if (fcntl(i, F_GETFD) != -1)
            highest = i;
    rlimit squeezed = saved;
    // The limit is one above the highest usable number: with 20 as the highest open one it becomes
    // 28, leaving 21 to 27 and any gaps below to fill.
    squeezed.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &squeezed), 0);
    std::vector<UniqueFd> filler;
    for (int i = 0; i < 4096; ++i) {
        UniqueFd f(open("/dev/null", O_RDONLY));
        if (!f)
            break;
        filler.push_back(std::move(f));
    }

    for (auto& c : clients) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // Succeeds without a free descriptor, since the connection waits in the listener's backlog
        // until it is accepted.
        ASSERT_EQ(connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_EQ(open("/dev/null", O_RDONLY), -1) << "highest " << highest << " filler " << filler.size();
    const bool paused = log.WaitFor(1, 5s);
    std::this_thread::sleep_for(300ms);
    // Counted while no descriptor is free, but checked only after the limit is restored.
    const size_t whileFull = accepted.Snapshot().size();

    filler.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(paused) << "the pause is logged";
    EXPECT_EQ(whileFull, 0u);
    // No further client connects after the descriptors are freed, so the listener must return to
    // the three waiting connections by itself.
    EXPECT_TRUE(accepted.WaitFor(3, 5s)) << "accepting resumes once descriptors are free again";
    // The log function captures the local `log` and must be gone before the test returns.
    NetCore::SetLogOutputFunction(nullptr);
    for (const Accepted& a : accepted.Snapshot())
        close(a.fd);
    NetCore::RemoveListener(fd);
    g_accepted = nullptr;
}
