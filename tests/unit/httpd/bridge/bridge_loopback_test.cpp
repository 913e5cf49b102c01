// The relay end to end inside one process: the intake and the router of a
// real listener hand requests to the application-host bridge, which talks
// to a scripted upstream on loopback. Waits are shortened through the
// relay's limits, so the time-out paths take seconds, not minutes.
#include "unit/httpd/bridge/AppHostLoopback.h"

#include "httpd/connection/RequestsInFlight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#if defined(__SANITIZE_THREAD__)
// libstdc++ 12's atomic<shared_ptr> ends a load with a relaxed unlock of its
// internal lock bit, so ThreadSanitizer sees no order between the load's read
// of the pointer and a later exchange on another thread; the relay's shared
// upstream pointer is such a pair. The lock bit keeps them apart in practice.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:std::_Sp_atomic\n";
}
#endif

using namespace NetTest;
using namespace QelHttpd;
using namespace BridgeTest;

namespace {

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The head's Content-Length, or -1.
long LengthOf(std::string_view head)
{
    const size_t at = head.find("Content-Length: ");
    return at == std::string_view::npos ? -1 : std::atol(head.data() + at + 16);
}

// Reads one request (head and Content-Length body, or a chunked body to
// its end) and records it.
std::string ReadRequest(Peer& peer, FakeUpstream& upstream)
{
    std::string got = peer.Read(5000ms, "\r\n\r\n");
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
        if (got.find("Transfer-Encoding: chunked") < end) {
            while (got.find("0\r\n\r\n", end + 4) == std::string::npos && !peer.Closed()) {
                const std::string more = peer.Read(3000ms, "0\r\n\r\n");
                if (more.empty())
                    break;
                got += more;
            }
        } else if (const long length = LengthOf(std::string_view(got).substr(0, end)); length > 0) {
            while (got.size() < end + 4 + size_t(length) && !peer.Closed()) {
                const std::string more = peer.Read(3000ms);
                if (more.empty())
                    break;
                got += more;
            }
        }
    }
    upstream.Record(got);
    return got;
}

// The body of a chunked message; complete tells whether the last chunk came.
std::string Dechunk(std::string_view body, bool& complete)
{
    std::string out;
    complete = false;
    for (;;) {
        const size_t line = body.find("\r\n");
        if (line == std::string_view::npos)
            return out;
        const size_t size = std::strtoul(std::string(body.substr(0, line)).c_str(), nullptr, 16);
        if (size == 0) {
            complete = body.substr(line + 2).starts_with("\r\n");
            return out;
        }
        if (body.size() < line + 2 + size + 2)
            return out + std::string(body.substr(line + 2));
        out.append(body.substr(line + 2, size));
        body.remove_prefix(line + 2 + size + 2);
    }
}

// Closes with a reset, as a process that dies with bytes unread does.
void Reset(Peer& peer)
{
    const linger hard{1, 0};
    ::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(peer.Fd(), SHUT_RD);
}

std::string Ok(std::string_view body) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body); }

class BridgeLoopback : public AppHostLoopback {
protected:
    BridgeLoopback() : AppHostLoopback("bridgeloop") {}

    static void SetUpTestSuite()
    {
        Bridge::BridgeBase::Limits limits;
        limits.FirstRecvSec = 2;
        limits.RespondedRecvSec = 2;
        limits.ClientRecvSec = 2;
        limits.NoResponseMsec = 1500;
        limits.TunnelIdleMsec = 1500;
        limits.BodySendSec = 2;
        UseLimits(limits);
    }

    // Nothing of the bridge is left once the sockets' lingering closes end.
    static void ExpectAllReleased(int baseline)
    {
        const auto deadline = Clock::now() + 8s;
        while ((Bridge::BridgeBase::LiveCount() != 0 || OpenDescriptors() > baseline) && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Bridge::BridgeBase::LiveCount(), 0);
        EXPECT_LE(OpenDescriptors(), baseline);
        EXPECT_EQ(RequestsInFlight::Count(), 0);
    }

    // The requests in flight once they settle at `count` (a relay's end
    // runs just after the client has its last byte).
    static int64_t InFlightSettlesAt(int64_t count)
    {
        const auto deadline = Clock::now() + 3s;
        while (RequestsInFlight::Count() != count && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return RequestsInFlight::Count();
    }
};

TEST_F(BridgeLoopback, TwoRequestsOnOneClientGiveTwoUpstreamConnections)
{
    FakeUpstream upstream([&](Peer& peer) {
        const std::string request = ReadRequest(peer, upstream);
        peer.Send(Ok(request.substr(0, request.find(' ', 4))));
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    for (const char* path : {"/one", "/two"}) {
        ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string got = client.Read(5000ms, std::string("GET ") + path);
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
        EXPECT_FALSE(client.Closed());
    }
    EXPECT_EQ(upstream.Accepted(), 2);
    const auto received = upstream.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0].find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("X-Original-Proto: http\r\n"), std::string::npos);
}

TEST_F(BridgeLoopback, BodyInPiecesThenThePipelinedRequest)
{
    FakeUpstream upstream([&](Peer& peer) {
        const std::string request = ReadRequest(peer, upstream);
        peer.Send(Ok(request.starts_with("POST") ? "posted" : "got"));
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n012"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send("3456789GET /g HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string got = client.Read(5000ms, "got");
    EXPECT_NE(got.find("posted"), std::string::npos) << got;
    EXPECT_NE(got.find("got"), std::string::npos) << got;
    const auto received = upstream.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].ends_with("\r\n\r\n0123456789")) << received[0];
    EXPECT_TRUE(received[1].starts_with("GET /g HTTP/1.1\r\n")) << received[1];
}

TEST_F(BridgeLoopback, ChunkedRequestByteByByteThenClose)
{
    FakeUpstream upstream([&](Peer& peer) {
        ReadRequest(peer, upstream);
        peer.Send(Ok("chunks"));
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string body = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    for (char c : body)
        ASSERT_TRUE(client.Send(std::string(1, c)));
    const std::string got = client.ReadToClose();
    EXPECT_NE(got.find("chunks"), std::string::npos) << got;
    EXPECT_TRUE(client.Closed());
    const auto received = upstream.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].ends_with("\r\n\r\n" + body)) << received[0];
}

TEST_F(BridgeLoopback, OtherTransferCodingGets501)
{
    FakeUpstream upstream([&](Peer& peer) { ReadRequest(peer, upstream); });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"));
    EXPECT_TRUE(client.ReadToClose().starts_with("HTTP/1.1 501"));
}

TEST_F(BridgeLoopback, EarlyAnswerClosesTheClientAfterIt)
{
    FakeUpstream upstream([&](Peer& peer) {
        peer.Read(3000ms, "\r\n\r\n");
        peer.Send("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig");
        peer.Read(3000ms);
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nstart"));
    const std::string got = client.ReadToClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_TRUE(got.ends_with("big")) << got;
    EXPECT_TRUE(client.Closed());
}

// An upstream that answers at once and echoes the body as it arrives gets
// the whole body, though the client sends it only after the response began.
// The reads wait long: each ends as soon as its bytes are there.
TEST_F(BridgeLoopback, BodyFlowsOnWhileTheUpstreamAnswers)
{
    const std::string body(40000, 'b');
    FakeUpstream upstream([&](Peer& peer) {
        std::string got = peer.Read(10000ms, "\r\n\r\n");
        got.erase(0, got.find("\r\n\r\n") + 4);
        peer.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        for (int reads = 0; got.size() < body.size() && reads < 1000; ++reads) {
            const std::string more = peer.Read(10000ms);
            if (more.empty())
                break;
            got += more;
        }
        peer.Send(got);
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::string got = client.Read(10000ms, "\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    for (size_t at = 0; at < body.size(); at += 10000)
        ASSERT_TRUE(client.Send(std::string_view(body).substr(at, 10000)));
    got += client.ReadToClose(10000ms);
    const size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_NE(got.substr(0, headEnd).find("Transfer-Encoding: chunked"), std::string::npos) << got.substr(0, headEnd);
    bool complete = false;
    EXPECT_EQ(Dechunk(std::string_view(got).substr(headEnd + 4), complete), body);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(client.Closed());
}

TEST_F(BridgeLoopback, InterimAnswerLetsTheBodyFlow)
{
    FakeUpstream upstream([&](Peer& peer) {
        peer.Read(3000ms, "\r\n\r\n");
        peer.Send("HTTP/1.1 100 Continue\r\n\r\n");
        const std::string body = peer.Read(3000ms, "abcd");
        peer.Send(Ok("body:" + body));
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(client.Read(3000ms, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("abcd"));
    const std::string got = client.Read(3000ms, "body:abcd");
    EXPECT_NE(got.find("body:abcd"), std::string::npos) << got;
    EXPECT_FALSE(client.Closed());
}

TEST_F(BridgeLoopback, SilentUpstreamGets504)
{
    FakeUpstream upstream([&](Peer& peer) { peer.Read(6000ms, "never"); });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadToClose(8000ms).starts_with("HTTP/1.1 504")) << "no 504";
}

TEST_F(BridgeLoopback, UpstreamSilentAfterTheResponseStartedEndsIt)
{
    FakeUpstream upstream([&](Peer& peer) {
        peer.Read(3000ms, "\r\n\r\n");
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        peer.Read(6000ms, "never");
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string got = client.ReadToClose(8000ms);
    EXPECT_TRUE(got.ends_with("partial")) << got;
    EXPECT_TRUE(client.Closed());
}

TEST_F(BridgeLoopback, TunnelEchoesThenEndsWhenIdle)
{
    FakeUpstream upstream([&](Peer& peer) {
        const std::string head = ReadRequest(peer, upstream);
        peer.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
        for (int i = 0; i < 3; ++i) {
            const std::string data = peer.Read(2000ms);
            if (data.empty())
                break;
            peer.Send(data);
        }
        peer.Read(6000ms, "never");
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    EXPECT_TRUE(client.Read(3000ms, "\r\n\r\n").starts_with("HTTP/1.1 101"));
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Read(3000ms, "ping"), "ping");
    const auto idleFrom = Clock::now();
    client.ReadToClose(8000ms);
    EXPECT_TRUE(client.Closed());
    EXPECT_GE(Clock::now() - idleFrom, 1s);
    const auto received = upstream.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("Origin: http://x\r\n"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("Host: x\r\n"), std::string::npos) << received[0];
}

// A relayed request is in flight, for the server's stop to wait for, until
// its answer has gone out; a tunnel is not, and the stop's close of the
// tunnels ends it at once.
TEST_F(BridgeLoopback, InFlightUntilTheAnswerEndsButNeverAsATunnel)
{
    std::atomic<bool> answer{false};
    FakeUpstream upstream([&](Peer& peer) {
        const std::string head = ReadRequest(peer, upstream);
        if (head.starts_with("GET /ws ")) {
            peer.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
            peer.Read(6000ms, "never");
            return;
        }
        for (int i = 0; i < 500 && !answer.load(); ++i)
            std::this_thread::sleep_for(10ms);
        peer.Send(Ok("late"));
    });
    UseAppHost(upstream.Port());
    Peer slow = Client();
    ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    for (int i = 0; i < 300 && upstream.Received().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(upstream.Received().size(), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(RequestsInFlight::Count(), 1) << "while the upstream has not answered";
    answer = true;
    EXPECT_TRUE(slow.ReadToClose().ends_with("\r\n\r\nlate"));
    EXPECT_EQ(InFlightSettlesAt(0), 0) << "once the answer went out";

    Peer tunnel = Client();
    ASSERT_TRUE(tunnel.Send("GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    EXPECT_TRUE(tunnel.Read(3000ms, "\r\n\r\n").starts_with("HTTP/1.1 101"));
    EXPECT_EQ(InFlightSettlesAt(0), 0) << "an open tunnel";
    const auto closeFrom = Clock::now();
    Bridge::BridgeBase::CloseTunnels();
    tunnel.ReadToClose(3000ms);
    EXPECT_TRUE(tunnel.Closed());
    EXPECT_LT(Clock::now() - closeFrom, 1s);
}

TEST_F(BridgeLoopback, UnreachableOrMuteUpstreamGets502)
{
    const uint16_t closedPort = [] {
        UniqueFd probe = LoopbackListener();
        return PortOf(probe.Get());
    }();
    UseAppHost(closedPort);
    Peer refused = Client();
    ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(refused.ReadToClose().starts_with("HTTP/1.1 502")) << "refused";

    FakeUpstream upstream([&](Peer& peer) { peer.Read(3000ms, "\r\n\r\n"); });
    UseAppHost(upstream.Port());
    Peer mute = Client();
    ASSERT_TRUE(mute.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(mute.ReadToClose().starts_with("HTTP/1.1 502")) << "closed without a byte";
}

TEST_F(BridgeLoopback, FaultsLeaveNothingBehind)
{
    FakeUpstream upstream([&](Peer& peer) {
        const std::string request = ReadRequest(peer, upstream);
        if (request.find("/mute") == std::string::npos)
            peer.Send(Ok("x"));
    });
    UseAppHost(upstream.Port());
    {
        Peer warm = Client();
        warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        warm.ReadToClose();
    }
    std::this_thread::sleep_for(3500ms);  // the lingering closes of the warm-up
    const int baseline = OpenDescriptors();
    {
        Peer leaves = Client();  // goes away in the middle of its body
        leaves.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
        std::this_thread::sleep_for(100ms);
    }
    {
        Peer mute = Client();
        mute.Send("GET /mute HTTP/1.1\r\nHost: x\r\n\r\n");
        mute.ReadToClose();
    }
    {
        Peer early = Client();
        early.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\nabc");
        early.ReadToClose();
    }
    ExpectAllReleased(baseline);
}

}  // namespace

namespace {

// A body the upstream ends by closing reaches an HTTP/1.1 client chunked,
// with the last chunk only after an orderly close; an HTTP/1.0 client and
// answers without a body keep their form.
TEST_F(BridgeLoopback, CloseDelimitedBodyIsChunkedForHttpOneOne)
{
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        bool reset;           // the upstream dies instead of closing
        std::string head;     // a line the client's head must hold
        std::string noHead;   // one it must not hold
        std::string body;     // what follows the client's head
        bool closes = true;   // the client connection ends with the answer
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 client", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nhello", false,
         "Transfer-Encoding: chunked", "", "5\r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.0 upstream", "GET /b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nhi", false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n", "", "2\r\nhi\r\n0\r\n\r\n"},
        {"dying upstream", "GET /c HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\npart", true,
         "Transfer-Encoding: chunked", "", "4\r\npart\r\n"},
        {"HTTP/1.0 client", "GET /d HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nplain", false, "",
         "Transfer-Encoding", "plain"},
        {"HEAD", "HEAD /e HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nX-B: 2\r\n\r\n", false, "X-B: 2",
         "Transfer-Encoding", "", false},
        {"204", "GET /f HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", false, "",
         "Transfer-Encoding", "", false},
        {"304", "GET /g HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n", false, "",
         "Transfer-Encoding", "", false},
    };
    for (const Case& c : cases) {
        FakeUpstream upstream([&](Peer& peer) {
            ReadRequest(peer, upstream);
            peer.Send(c.answer);
            std::this_thread::sleep_for(100ms);
            if (c.reset)
                Reset(peer);
        });
        UseAppHost(upstream.Port());
        Peer client = Client();
        ASSERT_TRUE(client.Send(c.request)) << c.name;
        const std::string got = c.closes ? client.ReadToClose() : client.Read(3000ms, "\r\n\r\n");
        const size_t headEnd = got.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << c.name << ": " << got;
        const std::string head = got.substr(0, headEnd + 2);
        if (!c.head.empty()) {
            EXPECT_NE(head.find(c.head), std::string::npos) << c.name << ": " << head;
        }
        if (!c.noHead.empty()) {
            EXPECT_EQ(head.find(c.noHead), std::string::npos) << c.name << ": " << head;
        }
        EXPECT_EQ(got.substr(headEnd + 4), c.body) << c.name;
        EXPECT_EQ(client.Closed(), c.closes) << c.name;
    }
}

// The response head tells a client that will not be kept so, whatever the
// upstream said; a kept client gets the head unchanged.
TEST_F(BridgeLoopback, ConnectionCloseBeforeTheClientIsClosed)
{
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        bool close;
    };
    const std::vector<Case> cases = {
        {"client asks to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"upstream keeps alive", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 upstream without Connection", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"kept client", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false},
    };
    for (const Case& c : cases) {
        FakeUpstream upstream([&](Peer& peer) {
            ReadRequest(peer, upstream);
            peer.Send(c.answer);
        });
        UseAppHost(upstream.Port());
        Peer client = Client();
        ASSERT_TRUE(client.Send(c.request)) << c.name;
        const std::string got = c.close ? client.ReadToClose() : client.Read(3000ms, "\r\n\r\nok");
        const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
        EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << c.name << ": " << got;
        if (c.close) {
            EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << head;
            EXPECT_EQ(head.find("keep-alive"), std::string::npos) << c.name << ": " << head;
            EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << c.name << ": " << head;
            EXPECT_TRUE(client.Closed()) << c.name;
        } else {
            EXPECT_EQ(head, c.answer.substr(0, c.answer.find("\r\n\r\n") + 2)) << c.name;
            EXPECT_FALSE(client.Closed()) << c.name;
        }
    }
}

// An upstream that answers before it has the body and then stops reading
// (here it dies with the body unread): the answer still reaches the client,
// which is closed after it.
// A tunnel whose upstream stops taking bytes ends both ways, even while
// the upstream still talks: a one-way tunnel would drop the client's bytes
// unseen for as long as the other side speaks.
TEST_F(BridgeLoopback, TunnelWhoseUpstreamStopsReadingEndsBothWays)
{
    const auto saved = Bridge::BridgeBase::GetLimits();
    auto limits = saved;
    limits.BodySendSec = 3;  // the least a send wait takes as given
    Bridge::BridgeBase::SetLimits(limits);
    std::atomic<bool> done{false};
    FakeUpstream upstream([&](Peer& peer) {
        ReadRequest(peer, upstream);
        const int small = 4096;
        ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        peer.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
        for (int i = 0; i < 60 && !done; ++i) {  // talks for up to 12 s, reads nothing
            if (!peer.Send("x"))
                break;
            std::this_thread::sleep_for(200ms);
        }
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    EXPECT_TRUE(client.Read(10000ms, "\r\n\r\n").starts_with("HTTP/1.1 101"));  // ends as the head is there
    std::thread sender([&] {
        const std::string chunk(65536, 'c');
        for (int i = 0; i < 1000 && !done; ++i)
            if (!client.Send(chunk))
                break;
    });
    const auto start = Clock::now();
    client.ReadToClose(12000ms);
    const auto took = Clock::now() - start;
    done = true;
    sender.join();
    Bridge::BridgeBase::SetLimits(saved);
    EXPECT_TRUE(client.Closed());
    EXPECT_LT(took, 9000ms);
}

TEST_F(BridgeLoopback, AnswerOfAnUpstreamThatStopsReadingIsRelayed)
{
    const std::string body(4 << 20, 'u');
    for (int round = 0; round < 8; ++round) {
        FakeUpstream upstream([&](Peer& peer) {
            peer.Read(3000ms, "\r\n\r\n");
            peer.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope");
            if (round % 2 == 0) {
                Reset(peer);  // gone with the body unread
                return;
            }
            std::this_thread::sleep_for(3000ms);  // alive, reading nothing
        });
        UseAppHost(upstream.Port());
        Peer client = Client();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            client.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            for (size_t at = 0; at < body.size() && !stop; at += 65536)
                if (!client.Send(std::string_view(body).substr(at, 65536)))
                    break;
        });
        const std::string got = client.ReadToClose(8000ms);
        stop = true;
        sender.join();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << round << ": " << got.substr(0, 200);
        EXPECT_TRUE(got.ends_with("\r\n\r\nnope")) << round;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << round;
        EXPECT_TRUE(client.Closed()) << round;
    }
}

// No wait before the response runs past the no-response limit: with 10-s
// waits and a 3-s limit the 504 comes after the limit plus the engine's
// timer rounding (a wait of t s ends about t + 1 s later; up to 5 s allowed on a loaded machine),
// where a whole wait would take 10 s.
TEST_F(BridgeLoopback, GatewayTimeoutComesOnTime)
{
    const auto saved = Bridge::BridgeBase::GetLimits();
    auto limits = saved;
    limits.FirstRecvSec = 10;
    limits.NoResponseMsec = 3000;
    Bridge::BridgeBase::SetLimits(limits);
    FakeUpstream upstream([&](Peer& peer) { peer.Read(12000ms, "never"); });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto start = Clock::now();
    const std::string got = client.ReadToClose(12000ms);
    const auto took = Clock::now() - start;
    Bridge::BridgeBase::SetLimits(saved);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 504")) << got;
    EXPECT_GE(took, 3000ms);
    EXPECT_LE(took, 8000ms);
}

// A request body below the minimum rate after its grace period ends with a
// 408 while nothing was answered; a body at a fair pace is forwarded whole.
TEST_F(BridgeLoopback, SlowBodyIsClosedWith408)
{
    const auto saved = Bridge::BridgeBase::GetLimits();
    auto limits = saved;
    limits.Request.bodyGraceMs = 2000;
    limits.Request.bodyMinBytesPerSecond = 100;
    Bridge::BridgeBase::SetLimits(limits);
    FakeUpstream upstream([&](Peer& peer) {
        const std::string request = ReadRequest(peer, upstream);
        peer.Send(Ok(std::to_string(request.size() - request.find("\r\n\r\n") - 4)));
    });
    UseAppHost(upstream.Port());
    Peer slow = Client();
    Peer fair = Client();
    const auto start = Clock::now();
    ASSERT_TRUE(slow.Send("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    ASSERT_TRUE(fair.Send("POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    std::thread fairSender([&] {  // 200 B/s
        for (int i = 0; i < 10; ++i) {
            fair.Send(std::string(100, 'f'));
            std::this_thread::sleep_for(500ms);
        }
    });
    std::string slowGot;
    for (int i = 0; i < 20 && !slow.Closed(); ++i) {  // 40 B/s
        slow.Send(std::string(20, 's'));
        slowGot += slow.Read(500ms);
    }
    slowGot += slow.ReadToClose(3000ms);
    const auto took = Clock::now() - start;
    fairSender.join();
    EXPECT_TRUE(slowGot.starts_with("HTTP/1.1 408")) << slowGot;
    EXPECT_TRUE(slow.Closed());
    // The server's cached clock moves in steps of up to 200 ms.
    EXPECT_GE(took, 2000ms - 200ms);
    EXPECT_LE(took, 6000ms);
    const std::string fairGot = fair.Read(3000ms, "\r\n\r\n1000");
    Bridge::BridgeBase::SetLimits(saved);
    EXPECT_TRUE(fairGot.starts_with("HTTP/1.1 200")) << fairGot;
    EXPECT_TRUE(fairGot.ends_with("1000")) << fairGot;
}

// How a client connection ended: with a FIN after everything, or a reset.
enum class ClientEnd { Open, EndOfFile, Reset };

// Everything the client gets until the connection ends (bounded), and how
// it ended. The client's sends run on another thread: a reset they meet
// first leaves the receive a plain end of file, so theirs counts too.
std::string ReadUntilEnd(Peer& client, const std::atomic<bool>& sendReset, ClientEnd& end)
{
    std::string got;
    end = ClientEnd::Open;
    const auto deadline = Clock::now() + 8s;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{client.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        const ssize_t n = ::recv(client.Fd(), buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        end = n < 0 && errno == ECONNRESET ? ClientEnd::Reset : ClientEnd::EndOfFile;
        break;
    }
    if (end == ClientEnd::EndOfFile && sendReset)
        end = ClientEnd::Reset;
    return got;
}

// An answer the upstream ends by closing is whole only when its orderly end
// came after the whole request body was handed to it. An upstream that
// ends while body is still owed (in order, as a killed local process does,
// or with a reset that the body's send may take first) cuts it: an
// HTTP/1.0 client gets a reset, an HTTP/1.1 client no last chunk. A body
// too slow after the answer started cuts it the same way.
TEST_F(BridgeLoopback, AnswerEndedByTheUpstreamIsWholeOnlyAfterTheWholeBody)
{
    const auto saved = Bridge::BridgeBase::GetLimits();
    auto limits = saved;
    limits.Request.bodyGraceMs = 1000;
    limits.Request.bodyMinBytesPerSecond = 1000;
    Bridge::BridgeBase::SetLimits(limits);
    enum class Upstream { EndsInOrder, Resets, ReadsAllThenEnds, AnswersAndWaits };
    struct Case {
        const char* what;
        Upstream upstream;
        bool wholeBody;   // the client sends its whole body (else it crawls on)
        bool whole;       // the answer may look whole
    } const cases[] = {
        {"ends in order with body owed", Upstream::EndsInOrder, false, false},
        {"resets with body owed", Upstream::Resets, false, false},
        {"ends in order after the whole body", Upstream::ReadsAllThenEnds, true, true},
        {"a body too slow after the answer", Upstream::AnswersAndWaits, false, false},
    };
    const std::string body(300000, 'b');
    for (const Case& c : cases) {
        for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
            const std::string what = std::string(c.what) + ", " + version;
            FakeUpstream upstream([&](Peer& peer) {
                if (c.upstream == Upstream::ReadsAllThenEnds)
                    ReadRequest(peer, upstream);
                else
                    peer.Read(3000ms, "\r\n\r\n");
                peer.Send("HTTP/1.1 200 OK\r\n\r\npart");
                switch (c.upstream) {
                case Upstream::Resets:
                    Reset(peer);
                    return;
                case Upstream::AnswersAndWaits:
                    peer.Read(6000ms, "never");
                    return;
                default:
                    ::shutdown(peer.Fd(), SHUT_WR);
                    peer.Read(4000ms, "never");  // takes what still comes
                    return;
                }
            });
            UseAppHost(upstream.Port());
            Peer client = Client();
            std::atomic<bool> stop{false};
            std::atomic<bool> sendReset{false};
            std::thread sender([&] {
                const std::string head = std::string("POST /u ") + version + "\r\nHost: x\r\nConnection: close\r\n" +
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
                if (!client.Send(head)) {
                    sendReset = true;
                    return;
                }
                // The whole body in two pieces; otherwise a crawl that stays
                // short of it (and of the minimum rate).
                const size_t piece = c.wholeBody ? body.size() / 2 : 100;
                for (size_t at = 0; at < body.size() && !stop; at += piece) {
                    if (!client.Send(std::string_view(body).substr(at, piece))) {
                        sendReset = errno == ECONNRESET || errno == EPIPE;
                        return;
                    }
                    std::this_thread::sleep_for(c.wholeBody ? 100ms : 200ms);
                }
            });
            ClientEnd end = ClientEnd::Open;
            const std::string got = ReadUntilEnd(client, sendReset, end);
            stop = true;
            sender.join();
            const size_t headEnd = got.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos) << what << ": " << got;
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << what << ": " << got;
            const std::string answer = got.substr(headEnd + 4);
            if (std::string_view(version) == "HTTP/1.0") {
                EXPECT_EQ(answer, "part") << what;
                EXPECT_EQ(int(end), int(c.whole ? ClientEnd::EndOfFile : ClientEnd::Reset)) << what << " (1: a FIN, 2: a reset)";
            } else {
                bool complete = false;
                EXPECT_EQ(Dechunk(answer, complete), "part") << what;
                EXPECT_EQ(complete, c.whole) << what;
                EXPECT_NE(end, ClientEnd::Open) << what;
            }
        }
    }
    Bridge::BridgeBase::SetLimits(saved);
}

}  // namespace
