// The relay end to end inside one process: the intake and the router of a
// real listener hand requests to the application-host bridge, which talks
// to a scripted upstream on loopback. Waits are shortened through the
// relay's limits, so the time-out paths take seconds, not minutes.
#include "FakeUpstream.h"
#include "unit/httpd/core/LoopbackServer.h"
#include "unit/httpd/core/SiteFixture.h"

#include "httpd/core/HttpdHostPool.h"
#include "httpd/core/RequestPreprocessor.h"
#include "httpd/upstream/BridgeBase.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace NetTest;
using namespace QelHttpd;
using namespace BridgeTest;

namespace {

// Counts the entries of the process's own descriptor table. The directory iterator's own
// descriptor is among them, so a result means something only beside another result of this
// function.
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
    // The 16 skipped characters are the length of "Content-Length: ". atol takes no end, so it
    // relies on a non-digit after the number; in ReadRequest that is the carriage return still
    // present in the underlying string.
    return at == std::string_view::npos ? -1 : std::atol(head.data() + at + 16);
}

// Reads one request (head and Content-Length body, or a chunked body to
// its end) and records it.
std::string ReadRequest(Peer& peer, FakeUpstream& upstream)
{
    // The read may bring body bytes along with the head, so everything after the blank line
    // already counts toward the body below.
    std::string got = peer.Read(5000ms, "\r\n\r\n");
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
        // When the header is absent, find gives npos, which is never below end, so the test is
        // false. A match inside the body lies past end and is ignored too.
        if (got.find("Transfer-Encoding: chunked") < end) {
            // Searching all of the collected text again, from just after the head, also finds a
            // last chunk that was split between two reads.
            while (got.find("0\r\n\r\n", end + 4) == std::string::npos && !peer.Closed()) {
                const std::string more = peer.Read(3000ms, "0\r\n\r\n");
                if (more.empty())
                    break;
                got += more;
            }
        } else if (const long length = LengthOf(std::string_view(got).substr(0, end)); length > 0) {
            // The full request is the head, its 4-byte blank line and the body. With
            // Content-Length: 10 and "012" already read, the loop goes on until 7 more bytes have
            // come, the peer closes or a read brings nothing.
            while (got.size() < end + 4 + size_t(length) && !peer.Closed()) {
                const std::string more = peer.Read(3000ms);
                if (more.empty())
                    break;
                got += more;
            }
        }
    }
    // A request that was cut short is recorded as well, so tests must check the content and not
    // just the number of records.
    upstream.Record(got);
    return got;
}

// The explicit length tells the client where the answer ends without a close, which the tests that
// go on using the connection depend on.
std::string Ok(std::string_view body) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body); }

// Each test builds its FakeUpstream first, then passes its port to UseAppHost, then opens clients.
// The limits and the host pool are static state shared by the process, so the fixture sets them up
// and puts them back around the tests.
class BridgeLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EnsureNet();
        // These waits must stay below the 6000 ms for which the silent upstreams hold their
        // connection and the 8000 ms for which clients wait for a close. Otherwise the time-out
        // tests would see the script end instead of the relay's limit.
        Bridge::BridgeBase::Limits limits;
        limits.FirstRecvSec = 2;
        limits.RespondedRecvSec = 2;
        limits.ClientRecvSec = 2;
        limits.NoResponseMsec = 1500;
        limits.TunnelIdleMsec = 1500;
        Bridge::BridgeBase::SetLimits(limits);
    }
    static void TearDownTestSuite() { Bridge::BridgeBase::SetLimits({}); }

    void SetUp() override { RequestPreprocessor::SetLimits(RequestPreprocessor::Limits{}); }
    void TearDown() override { HttpdHostPool::Clear(); }

    // A site on the test's listener whose application host is `appPort`.
    void UseAppHost(uint16_t appPort)
    {
        // Clearing first lets one test call this twice: the new site uses the same listener port
        // and has to replace the old one, not stand beside it.
        HttpdHostPool::Clear();
        HttpdHostPool::AddHost(MakeSite(dir_, "bridgeloop",
                                        "port=" + std::to_string(server_.port) + "\napp.port=" + std::to_string(appPort)));
    }

    Peer Client() { return Peer(ConnectTo(server_.port)); }

    // Nothing of the bridge is left once the sockets' lingering closes end.
    static void ExpectAllReleased(int baseline)
    {
        // Release happens in the background after a client is gone, so the state is polled for up
        // to 8 s. The checks after the loop then report whichever count did not come down. Fewer
        // descriptors than the baseline are fine, since some open at that time may have closed
        // since.
        const auto deadline = Clock::now() + 8s;
        while ((Bridge::BridgeBase::LiveCount() != 0 || OpenDescriptors() > baseline) && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Bridge::BridgeBase::LiveCount(), 0);
        EXPECT_LE(OpenDescriptors(), baseline);
    }

    // Members are destroyed in reverse order, so the directory outlives the server.
    TempDir dir_;
    LoopbackServer server_;
};

TEST_F(BridgeLoopback, TwoRequestsOnOneClientGiveTwoUpstreamConnections)
{
    // The handler captures upstream while that object is still being constructed. This works
    // because it uses the reference only once a connection arrives, and the port is not handed out
    // before UseAppHost.
    FakeUpstream upstream([&](Peer& peer) {
        const std::string request = ReadRequest(peer, upstream);
        // The search starts at index 4, after "GET ", so it finds the space behind the path. For
        // "GET /one HTTP/1.1" that is index 8, and the answer's body becomes "GET /one".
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
    // This piece ends the 10-byte body with 7 bytes and carries the next request right behind
    // them. The relay has to cut exactly there: the first record must end in 0123456789 and the
    // second must start with GET.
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
    // Two chunks of 4 and 5 bytes and the closing zero chunk. The upstream must receive this
    // framing unchanged, not the decoded text.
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
        // Keeps the handler from returning right after its answer. The client has sent only 5 of
        // its 100000 promised bytes, so the rest of that body could not be told from a next
        // request and the connection cannot be reused.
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
TEST_F(BridgeLoopback, BodyFlowsOnWhileTheUpstreamAnswers)
{
    const std::string body(40000, 'b');
    FakeUpstream upstream([&](Peer& peer) {
        std::string got = peer.Read(3000ms, "\r\n\r\n");
        got.erase(0, got.find("\r\n\r\n") + 4);
        // There is no Content-Length, so the end of this response is marked only by the upstream
        // closing its connection.
        peer.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        for (int reads = 0; got.size() < body.size() && reads < 1000; ++reads) {
            const std::string more = peer.Read(3000ms);
            if (more.empty())
                break;
            got += more;
        }
        // The echo goes out in one piece after the loop has collected the body, so the client sees
        // all 40000 bytes only if they passed while the response was already open.
        peer.Send(got);
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // Waiting for the response head before sending any body is what puts the relay in the state
    // under test.
    std::string got = client.Read(3000ms, "\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    for (size_t at = 0; at < body.size(); at += 10000)
        ASSERT_TRUE(client.Send(std::string_view(body).substr(at, 10000)));
    got += client.ReadToClose();
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << got.size();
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
    // The exact comparison shows that the interim answer is passed on unchanged and that no final
    // answer comes before the body is sent.
    EXPECT_EQ(client.Read(3000ms, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("abcd"));
    const std::string got = client.Read(3000ms, "body:abcd");
    EXPECT_NE(got.find("body:abcd"), std::string::npos) << got;
    EXPECT_FALSE(client.Closed());
}

TEST_F(BridgeLoopback, SilentUpstreamGets504)
{
    // No client sends "never", so this read just holds the connection open in silence.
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
        // Only 7 of the 100 announced bytes follow. The 200 has already reached the client, so the
        // relay can no longer turn it into an error status and can only close; nothing may be
        // added after "partial".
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
    // The lower bound shows that the tunnel outlived the echo and was not closed along with it. It
    // is 1 s, below the 1500 ms idle limit, to leave room for timing differences.
    EXPECT_GE(Clock::now() - idleFrom, 1s);
    const auto received = upstream.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("Origin: http://x\r\n"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("Host: x\r\n"), std::string::npos) << received[0];
}

TEST_F(BridgeLoopback, UnreachableOrMuteUpstreamGets502)
{
    // The probe listener is closed when the lambda returns, which leaves a port number that was
    // just free and has nobody listening on it.
    const uint16_t closedPort = [] {
        UniqueFd probe = LoopbackListener();
        return PortOf(probe.Get());
    }();
    UseAppHost(closedPort);
    Peer refused = Client();
    ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(refused.ReadToClose().starts_with("HTTP/1.1 502")) << "refused";

    // This upstream accepts and reads the head, then returns without sending anything, so the
    // connection succeeds but no response ever starts.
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
        // One complete request before the baseline is taken makes sure that descriptors first
        // opened on use are already counted and do not look like leaks.
        Peer warm = Client();
        warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        warm.ReadToClose();
    }
    std::this_thread::sleep_for(3500ms);  // the lingering closes of the warm-up
    const int baseline = OpenDescriptors();
    {
        // Each client lives in its own block, so its descriptor is closed before the final count.
        // This one leaves after 2 of its 5 body bytes, and the pause lets them reach the server
        // first.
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
        // Only 3 of 50000 body bytes are sent, and the client then waits for the connection to
        // end.
        early.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\nabc");
        early.ReadToClose();
    }
    ExpectAllReleased(baseline);
}

}  // namespace
