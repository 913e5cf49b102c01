// The TLS acceptor against real clients on loopback: openssl s_client,
// an in-process OpenSSL client driven over a blocking socket, and raw
// bytes for the refusals.
#include "SocketTestSupport.h"
#include "unit/common/TlsTestSupport.h"

#include "common/LibSslHelper.h"
#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "net/SslAcceptor.h"

#include <functional>
#include <future>
#include <set>
#include <poll.h>

namespace {

using namespace NetTest;
using QelNetEngine::SslAcceptor;
using QelTlsTest::MemSession;

constexpr const char* kDefaultName = "default.acc.test";
constexpr const char* kAlphaName = "alpha.acc.test";
// Its context's server-name callback, which runs inside the hand-shake
// computation, holds every computation at a gate (ComputationGate).
constexpr const char* kGatedName = "gated.acc.test";
// Its certificate carries 700 more names: a flight of some 30 KB.
constexpr const char* kBigName = "big.acc.test";

// Counts the hand-shake computations inside the gated context's callback
// and holds them there until it opens.
struct ComputationGate {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline int inside = 0;
    static inline int most = 0;
    static inline bool open = true;

    static int Callback(SSL* ssl, int* alert, void* arg)
    {
        {
            std::unique_lock l(lock);
            most = std::max(most, ++inside);
            changed.notify_all();
            changed.wait_for(l, 20s, [] { return open; });
            --inside;
        }
        return QelCommon::LibSslHelper::SSL_ServerName_Cb(ssl, alert, arg);
    }
    static void Close()
    {
        std::lock_guard l(lock);
        open = false;
        inside = most = 0;
    }
    static void Open()
    {
        std::lock_guard l(lock);
        open = true;
        changed.notify_all();
    }
    static bool WaitInside(int count, std::chrono::milliseconds limit)
    {
        std::unique_lock l(lock);
        return changed.wait_for(l, limit, [&] { return inside >= count; });
    }
    static int Inside()
    {
        std::lock_guard l(lock);
        return inside;
    }
};

class SslAcceptorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static const bool contexts = [] {
            // The contexts read their files now; the folder may go after.
            QelTlsTest::TempDir dir;
            auto dflt = QelTlsTest::MakeCert(dir, kDefaultName);
            auto alpha = QelTlsTest::MakeCert(dir, kAlphaName);
            auto gatedCert = QelTlsTest::MakeCert(dir, kGatedName);
            std::string names = "subjectAltName=DNS:" + std::string(kBigName);
            for (int i = 0; i < 700; ++i)
                names += ",DNS:name-" + std::to_string(i) + ".padding." + kBigName;
            auto big = QelTlsTest::MakeCert(dir, kBigName, false, "-addext " + names);
            // Kept for the whole program, as loaded sites keep theirs.
            static std::vector<QelCommon::SslCtxPtr> kept;
            auto made = [](const QelTlsTest::CertFiles& cert) {
                kept.push_back(QelCommon::LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "").Ctx);
                return kept.back().get();
            };
            const std::vector<QelCommon::LibSslHelper::ServedCtx> sites = {
                {made(dflt), {"*"}},
                {made(alpha), {kAlphaName}},
                {made(gatedCert), {kGatedName}},
                {made(big), {kBigName}},
            };
            QelCommon::LibSslApis::SSL_CTX_set_tlsext_servername_callback(sites[2].Ctx, &ComputationGate::Callback);
            QelCommon::LibSslHelper::ServeContexts(sites);
            return true;
        }();
        ASSERT_TRUE(contexts);
    }
    void SetUp() override
    {
        EnsureNet();
        listener_ = LoopbackListener();
        port_ = PortOf(listener_.Get());
    }

    // What the completion received.
    struct Outcome {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        std::unique_ptr<QelCommon::SslUnit> unit;
        UniqueFd fd;

        bool Wait(std::chrono::milliseconds limit)
        {
            std::unique_lock l(lock);
            return changed.wait_for(l, limit, [&] { return done; });
        }
        bool Done()
        {
            std::lock_guard l(lock);
            return done;
        }
    };

    // Accepts the next connection (within 10 s) and starts an acceptor on it.
    std::shared_ptr<SslAcceptor> AcceptAndStart(const std::shared_ptr<Outcome>& outcome,
                                                SslAcceptor::Limits limits = {})
    {
        pollfd p{listener_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return nullptr;
        UniqueFd server(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK));
        if (!server)
            return nullptr;
        auto acceptor = std::make_shared<SslAcceptor>([outcome](const std::shared_ptr<SslAcceptor>& done) {
            std::lock_guard l(outcome->lock);
            outcome->unit = done->MakeSslUnit();
            outcome->fd.Reset(done->ReleaseSocketFd());
            outcome->done = true;
            outcome->changed.notify_all();
        });
        acceptor->SocketFd = server.Release();
        acceptor->WaitLimits = limits;
        acceptor->AsyncStart();
        return acceptor;
    }

    // Everything the server sends until it closes (at most 10 s).
    static std::vector<uint8_t> ReadUntilClose(int fd)
    {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<uint8_t> all;
        uint8_t buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            all.insert(all.end(), buf, buf + n);
        return all;
    }

    static std::vector<uint8_t> Abort() { return {SslAcceptor::AbortRecord.begin(), SslAcceptor::AbortRecord.end()}; }

    UniqueFd listener_;
    uint16_t port_ = 0;
};

// ---- openssl s_client ----

TEST_F(SslAcceptorTest, SClientGetsTheCertificateOfItsServerName)
{
    struct Case {
        std::string option;
        std::string subject;
    };
    const Case cases[] = {
        {std::string("-servername ") + kAlphaName, kAlphaName},
        {"-servername ALPHA.acc.test", kAlphaName},
        {"-servername nobody.acc.test", kDefaultName},
        {"-noservername", kDefaultName},
    };
    for (const auto& c : cases) {
        auto client = std::async(std::launch::async, QelTlsTest::RunShell,
                                 "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " " +
                                     c.option + " </dev/null");
        auto outcome = std::make_shared<Outcome>();
        auto acceptor = AcceptAndStart(outcome);
        ASSERT_TRUE(acceptor) << c.option;
        EXPECT_TRUE(outcome->Wait(10s)) << c.option;
        auto result = client.get();
        EXPECT_NE(result.Output.find("subject=CN = " + c.subject), std::string::npos) << c.option << "\n"
                                                                                      << result.Output;
        std::lock_guard l(outcome->lock);
        EXPECT_TRUE(outcome->unit) << c.option;
        EXPECT_GT(outcome->fd.Get(), 2) << c.option;
    }
}

// ---- refusals ----

TEST_F(SslAcceptorTest, PlainTextRequestGetsTheAlertAndIsClosed)
{
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    auto acceptor = AcceptAndStart(outcome);
    ASSERT_TRUE(acceptor);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    EXPECT_EQ(ReadUntilClose(client.Get()), Abort());
    EXPECT_TRUE(acceptor->IsClosed());
    EXPECT_FALSE(outcome->Done());
}

TEST_F(SslAcceptorTest, SilentClientGetsTheAlertAfterTheFirstWait)
{
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    SslAcceptor::Limits limits;
    limits.FirstRecordWaitSec = 1;
    auto acceptor = AcceptAndStart(outcome, limits);
    ASSERT_TRUE(acceptor);
    EXPECT_EQ(ReadUntilClose(client.Get()), Abort());
    EXPECT_FALSE(outcome->Done());
}

// A hello trickled in byte by byte would hold the acceptor for 8 s per
// byte; the deadline ends it.
TEST_F(SslAcceptorTest, TrickledHelloEndsAtTheDeadline)
{
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    SslAcceptor::Limits limits;
    limits.DeadlineSec = 2;
    auto acceptor = AcceptAndStart(outcome, limits);
    ASSERT_TRUE(acceptor);
    const uint8_t header[] = {22, 3, 1, 0x02, 0x00, 1};  // a 512-byte record
    ASSERT_EQ(::send(client.Get(), header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
    bool serverSpoke = false;
    for (int i = 0; i < 40 && !serverSpoke; ++i) {
        pollfd p{client.Get(), POLLIN, 0};
        serverSpoke = ::poll(&p, 1, 250) == 1;
        if (!serverSpoke) {
            const uint8_t one = 0xAB;
            (void)::send(client.Get(), &one, 1, MSG_NOSIGNAL);
        }
    }
    ASSERT_TRUE(serverSpoke);
    EXPECT_EQ(ReadUntilClose(client.Get()), Abort());
    EXPECT_FALSE(outcome->Done());
}

TEST_F(SslAcceptorTest, FirstRecordOverTheLimitGetsTheAlert)
{
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    auto acceptor = AcceptAndStart(outcome);
    ASSERT_TRUE(acceptor);
    std::vector<uint8_t> first(3000, 0xAB);
    first[0] = 22, first[1] = 3, first[2] = 1, first[3] = 0x13, first[4] = 0x88, first[5] = 1;  // 5000 bytes
    ASSERT_EQ(::send(client.Get(), first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
    std::this_thread::sleep_for(200ms);
    std::vector<uint8_t> second(1500, 0xAB);
    (void)::send(client.Get(), second.data(), second.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadUntilClose(client.Get()), Abort());
    EXPECT_FALSE(outcome->Done());
}

// ---- an in-process client: full control over what goes out when ----

struct ClientRun {
    bool Ok = false;
    std::string PeerName;
};

// Runs a TLS 1.3 hand-shake over fd. The first flight is sent in two
// pieces when split; data goes out in the same send as the Finished;
// groups, when given, replace the client's key-exchange groups (the first
// gets the key share); beforeFirstRead runs once the hello is out.
ClientRun RunClient(int fd, const std::string& serverName, bool split, const std::string& data,
                    const char* groups = nullptr, const std::function<void()>& beforeFirstRead = {})
{
    ClientRun run;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ctx = QelTlsTest::NewClientCtx();
    MemSession s = QelTlsTest::NewMemSession(ctx.get(), false);
    QelCommon::LibSslApis::SSL_set_tlsext_host_name(s.Ssl.get(), serverName);
    if (groups)
        SSL_set1_groups_list(s.Ssl.get(), groups);
    auto sendAll = [fd](const std::vector<uint8_t>& bytes) {
        return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    };
    for (int round = 0; round < 20; ++round) {
        const int r = SSL_do_handshake(s.Ssl.get());
        if (r == 1) {
            if (!data.empty() && SSL_write(s.Ssl.get(), data.data(), int(data.size())) != int(data.size()))
                return run;
            run.Ok = sendAll(QelTlsTest::Drain(s.Out));
            run.PeerName = QelTlsTest::PeerCommonName(s.Ssl.get());
            return run;
        }
        if (SSL_get_error(s.Ssl.get(), r) != SSL_ERROR_WANT_READ)
            return run;
        std::vector<uint8_t> out = QelTlsTest::Drain(s.Out);
        if (split && round == 0 && out.size() > 40) {
            std::vector<uint8_t> head(out.begin(), out.begin() + 40);
            if (!sendAll(head))
                return run;
            std::this_thread::sleep_for(150ms);
            out.erase(out.begin(), out.begin() + 40);
        }
        if (!sendAll(out))
            return run;
        if (round == 0 && beforeFirstRead)
            beforeFirstRead();
        uint8_t buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return run;
        BIO_write(s.In, buf, int(n));
    }
    return run;
}

// The hello arrives in two pieces; the request goes out in the same send
// as the client's Finished and is what the connection reads first.
TEST_F(SslAcceptorTest, HelloInPiecesAndDataWithTheFinishedReachTheFirstRead)
{
    const std::string data = "GET /first HTTP/1.1\r\nHost: alpha\r\n\r\n";
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    auto acceptor = AcceptAndStart(outcome);
    ASSERT_TRUE(acceptor);
    ClientRun run = RunClient(client.Get(), kAlphaName, true, data);
    ASSERT_TRUE(run.Ok);
    EXPECT_EQ(run.PeerName, kAlphaName);
    ASSERT_TRUE(outcome->Wait(10s));
    std::shared_ptr<QelSocket> conn;
    {
        std::lock_guard l(outcome->lock);
        ASSERT_TRUE(outcome->unit);
        conn = QelSocket::CreateSocket(outcome->fd.Release(), std::move(outcome->unit), {}, acceptor->RemoteAddr);
    }
    std::vector<uint8_t> plain(1024);
    std::promise<int> got;
    conn->RecvAsync(plain, 5, [&](int n) { got.set_value(n); });
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const int n = future.get();
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), size_t(n)), data);
    conn->Close();
}

// Many hand-shakes at once, where some steps run their computation in a
// lane on another thread: each still ends in its own completion with its
// own session and descriptor.
TEST_F(SslAcceptorTest, ManyHandshakesAtOnceEachCompleteOnce)
{
    constexpr int kClients = 48;
    std::vector<UniqueFd> clients;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<std::shared_ptr<SslAcceptor>> acceptors;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(ConnectTo(port_));
        outcomes.push_back(std::make_shared<Outcome>());
        acceptors.push_back(AcceptAndStart(outcomes.back()));
        ASSERT_TRUE(acceptors.back()) << i;
    }
    std::vector<std::future<ClientRun>> runs;
    for (int i = 0; i < kClients; ++i)
        runs.push_back(std::async(std::launch::async, [fd = clients[i].Get(), i] {
            return RunClient(fd, i % 2 ? kAlphaName : kDefaultName, false, std::string());
        }));
    std::set<int> fds;
    for (int i = 0; i < kClients; ++i) {
        ClientRun run = runs[i].get();
        EXPECT_TRUE(run.Ok) << i;
        EXPECT_EQ(run.PeerName, i % 2 ? kAlphaName : kDefaultName) << i;
        ASSERT_TRUE(outcomes[i]->Wait(10s)) << i;
        std::lock_guard l(outcomes[i]->lock);
        EXPECT_TRUE(outcomes[i]->unit) << i;
        fds.insert(outcomes[i]->fd.Get());
    }
    EXPECT_EQ(fds.size(), size_t(kClients)) << "every completion got a descriptor of its own";
    EXPECT_FALSE(fds.count(0));
}

// Computations of different hand-shakes run at the same time, as many as
// there are hardware threads; the steps beyond that wait in the queue
// without a pool thread each, and every hand-shake still completes.
TEST_F(SslAcceptorTest, HandshakeComputationsRunInParallelUpToTheHardwareThreads)
{
    const int lanes = QelCommon::QelFuncs::CpuCount();
    const int queued = 2 * lanes;
    const int total = lanes + queued;
    ComputationGate::Close();
    struct Reopen {
        ~Reopen() { ComputationGate::Open(); }
    } reopen;
    const std::size_t threadsBefore = QelCommon::ThreadPool::ThreadCount();

    std::vector<UniqueFd> clients;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<std::shared_ptr<SslAcceptor>> acceptors;
    for (int i = 0; i < total; ++i) {
        clients.push_back(ConnectTo(port_));
        outcomes.push_back(std::make_shared<Outcome>());
        acceptors.push_back(AcceptAndStart(outcomes.back()));
        ASSERT_TRUE(acceptors.back()) << i;
    }
    std::vector<std::future<ClientRun>> runs;
    for (int i = 0; i < total; ++i)
        runs.push_back(std::async(std::launch::async, [fd = clients[i].Get()] {
            return RunClient(fd, kGatedName, false, std::string());
        }));

    EXPECT_TRUE(ComputationGate::WaitInside(lanes, 10s)) << "at most " << ComputationGate::Inside()
                                                          << " computations ran at once";
    // Give the other hellos time to arrive: their computations must wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ComputationGate::Inside(), lanes);
    const std::size_t threadsHeld = QelCommon::ThreadPool::ThreadCount();
    EXPECT_LT(threadsHeld, threadsBefore + static_cast<std::size_t>(total))
        << "the waiting steps held a pool thread each";
    ComputationGate::Open();

    for (int i = 0; i < total; ++i) {
        ClientRun run = runs[i].get();
        EXPECT_TRUE(run.Ok) << i;
        EXPECT_EQ(run.PeerName, kGatedName) << i;
        ASSERT_TRUE(outcomes[i]->Wait(10s)) << i;
        std::lock_guard l(outcomes[i]->lock);
        EXPECT_TRUE(outcomes[i]->unit) << i;
    }
    std::lock_guard l(ComputationGate::lock);
    EXPECT_EQ(ComputationGate::most, lanes);
}

// A client that leaves its server's flight unread holds no lane: what its
// socket cannot take waits on the pool, while other hand-shakes go on, and
// it still completes once the client reads.
TEST_F(SslAcceptorTest, AFlightTheSocketCannotTakeWaitsOffTheLanes)
{
    const int lanes = QelCommon::QelFuncs::CpuCount();
    // Accepted sockets take the listener's small send buffer.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(listener_.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::promise<void> readOpened;
    std::shared_future<void> readGate = readOpened.get_future().share();
    struct Stalled {
        UniqueFd client;
        std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
        std::shared_ptr<SslAcceptor> acceptor;
        std::promise<void> helloSent;
        std::future<ClientRun> run;
    };
    std::vector<Stalled> stalled(static_cast<size_t>(lanes));
    for (auto& one : stalled) {
        one.client = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        ::setsockopt(one.client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        ASSERT_EQ(::connect(one.client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        one.acceptor = AcceptAndStart(one.outcome);
        ASSERT_TRUE(one.acceptor);
        one.run = std::async(std::launch::async, [&one, readGate] {
            // A key share the server takes, so the hello gets the whole flight.
            return RunClient(one.client.Get(), kBigName, false, std::string(), "P-256", [&one, readGate] {
                one.helloSent.set_value();
                readGate.wait_for(10s);
            });
        });
    }
    // Every stalled client has its hello out and the first part of its
    // flight waiting in its socket: each lane got as far as it could.
    for (auto& one : stalled) {
        ASSERT_EQ(one.helloSent.get_future().wait_for(10s), std::future_status::ready);
        pollfd p{one.client.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
    }

    UniqueFd other = ConnectTo(port_);
    auto otherOutcome = std::make_shared<Outcome>();
    auto otherAcceptor = AcceptAndStart(otherOutcome);
    ASSERT_TRUE(otherAcceptor);
    ClientRun otherRun = RunClient(other.Get(), kDefaultName, false, std::string());
    EXPECT_TRUE(otherRun.Ok);
    EXPECT_TRUE(otherOutcome->Wait(10s));

    // Had the stalled flights held the lanes, the other hand-shake would
    // have waited until their sends gave up and closed them.
    readOpened.set_value();
    for (auto& one : stalled) {
        ClientRun run = one.run.get();
        EXPECT_TRUE(run.Ok) << "a stalled flight was given up";
        EXPECT_EQ(run.PeerName, kBigName);
        EXPECT_TRUE(one.outcome->Wait(10s));
    }
}

// A client that vanishes after its hello: the acceptor closes and never
// completes; closing it again from outside changes nothing.
TEST_F(SslAcceptorTest, ClientGoneMidHandshakeClosesTheAcceptor)
{
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    auto acceptor = AcceptAndStart(outcome);
    ASSERT_TRUE(acceptor);
    auto ctx = QelTlsTest::NewClientCtx();
    MemSession s = QelTlsTest::NewMemSession(ctx.get(), false);
    SSL_do_handshake(s.Ssl.get());
    auto hello = QelTlsTest::Drain(s.Out);
    ASSERT_EQ(::send(client.Get(), hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    std::this_thread::sleep_for(200ms);
    client.Reset();
    for (int i = 0; i < 100 && !acceptor->IsClosed(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(acceptor->IsClosed());
    acceptor->Close();
    EXPECT_FALSE(outcome->Done());
}

// Closing from outside while a wait is pending cancels the wait.
TEST_F(SslAcceptorTest, CloseFromOutsideWhileWaiting)
{
    UniqueFd client = ConnectTo(port_);
    auto outcome = std::make_shared<Outcome>();
    auto acceptor = AcceptAndStart(outcome);
    ASSERT_TRUE(acceptor);
    std::weak_ptr<SslAcceptor> weak = acceptor;
    acceptor->Close();
    acceptor.reset();
    EXPECT_TRUE(ReadUntilClose(client.Get()).empty());
    // The cancelled wait let go of the acceptor.
    for (int i = 0; i < 100 && !weak.expired(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(outcome->Done());
}

// A start that fails closes the descriptor itself, once: neither the
// acceptor's end nor a later Close closes the number again.
TEST_F(SslAcceptorTest, FailedStartClosesTheDescriptorOnce)
{
    TcpPair pair = MakeTcpPair();
    const int fd = pair.server.Release();
    ReuseProbe probe;
    auto acceptor = std::make_unique<SslAcceptor>([](const std::shared_ptr<SslAcceptor>&) {});
    acceptor->SocketFd = fd;
    // Not held by a shared_ptr, it cannot keep itself alive through a wait:
    // the start fails.
    EXPECT_THROW(acceptor->AsyncStart(), std::bad_weak_ptr);
    EXPECT_TRUE(acceptor->IsClosed());
    EXPECT_TRUE(probe.ClosedOnce(fd, [&] {
        acceptor->Close();
        acceptor.reset();
    }));
}

// Closed from outside, or dropped without a start: the descriptor is closed
// once, off the caller's lock, and the peer sees the end.
TEST_F(SslAcceptorTest, CloseAndEndCloseTheDescriptorOnce)
{
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "closed while waiting" : "dropped unstarted");
        TcpPair pair = MakeTcpPair();
        const int fd = pair.server.Release();
        ReuseProbe probe;
        auto acceptor = std::make_shared<SslAcceptor>([](const std::shared_ptr<SslAcceptor>&) {});
        acceptor->SocketFd = fd;
        if (started) {
            acceptor->AsyncStart();
            acceptor->Close();
        }
        acceptor.reset();
        EXPECT_TRUE(ReadUntilClose(pair.client.Get()).empty());
        EXPECT_TRUE(probe.ClosedOnce(fd));
    }
}

TEST(SslAcceptorArgs, MissingCompletionIsRefused)
{
    EXPECT_THROW(SslAcceptor(SslAcceptor::CompleteCallback{}), std::invalid_argument);
}

}  // namespace
