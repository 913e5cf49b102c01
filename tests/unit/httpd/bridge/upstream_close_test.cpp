// How the relay closes its upstream TCP connection: reset once the exchange
// is over both ways (no TIME_WAIT left on this side), gracefully while the
// request body may still be on its way. The upstream sees which: a reset
// ends its read with ECONNRESET, a graceful close with end of file.
#include "unit/httpd/bridge/AppHostLoopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <sstream>

using namespace NetTest;
using namespace QelHttpd;
using namespace BridgeTest;

namespace {

enum class PeerEnd { None, Reset, EndOfFile };

// Reads (and drops) until the other side ends the connection, bounded.
PeerEnd AwaitEnd(int fd, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return PeerEnd::EndOfFile;
        if (n < 0 && errno == ECONNRESET)
            return PeerEnd::Reset;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return PeerEnd::None;
    }
    return PeerEnd::None;
}

uint16_t PeerPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The TCP state (as /proc/net/tcp numbers it) of the IPv4 loopback
// connection from localPort to remotePort, or -1 when there is none.
int TcpState(uint16_t localPort, uint16_t remotePort)
{
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", localPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", remotePort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state;
        fields >> slot >> from >> to >> state;
        if (from == local && to == remote)
            return std::stoi(state, nullptr, 16);
    }
    return -1;
}

constexpr int kTimeWait = 6;

class UpstreamClose : public AppHostLoopback {
protected:
    UpstreamClose() : AppHostLoopback("upclose") {}

    static void SetUpTestSuite()
    {
        Bridge::BridgeBase::Limits limits;
        limits.FirstRecvSec = 2;
        limits.RespondedRecvSec = 2;
        limits.ClientRecvSec = 2;
        UseLimits(limits);
    }
};

TEST_F(UpstreamClose, CompleteExchangeIsResetAndLeavesNoTimeWait)
{
    std::atomic<uint16_t> ourPort{0};
    std::atomic<PeerEnd> end{PeerEnd::None};
    FakeUpstream upstream([&](Peer& peer) {
        ourPort = PeerPort(peer.Fd());
        peer.Read(3000ms, "\r\n\r\n");
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        end = AwaitEnd(peer.Fd(), 3000ms);  // idle, waiting for a next request
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    for (const char* path : {"/a", "/b"}) {
        ourPort = 0;
        end = PeerEnd::None;
        ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string got = client.Read(3000ms, "ok");
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        const auto deadline = Clock::now() + 3s;
        while (end.load() == PeerEnd::None && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(end.load(), PeerEnd::Reset) << path;
        ASSERT_NE(ourPort.load(), 0);
        EXPECT_NE(TcpState(ourPort, upstream.Port()), kTimeWait) << path;
        EXPECT_FALSE(client.Closed());  // the client connection goes on
    }
}

// The upstream answers before the body is whole: the body may still be on
// its way to it, so the connection ends with a half-close, as always (this
// side then holds the TIME_WAIT).
TEST_F(UpstreamClose, EarlyAnswerWithBodyOutstandingClosesGracefully)
{
    std::atomic<uint16_t> ourPort{0};
    std::atomic<PeerEnd> end{PeerEnd::None};
    std::atomic<bool> done{false};
    FakeUpstream upstream([&](Peer& peer) {
        ourPort = PeerPort(peer.Fd());
        peer.Read(3000ms, "\r\n\r\n");
        peer.Send("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig");
        end = AwaitEnd(peer.Fd(), 3000ms);
        done = true;
    });
    UseAppHost(upstream.Port());
    Peer client = Client();
    ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nstart"));
    const std::string got = client.ReadToClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    const auto deadline = Clock::now() + 4s;
    while (!done.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(end.load(), PeerEnd::EndOfFile);
    // The upstream's own close (the script's end) completes ours.
    const auto waitDeadline = Clock::now() + 3s;
    while (TcpState(ourPort, upstream.Port()) != kTimeWait && Clock::now() < waitDeadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(TcpState(ourPort, upstream.Port()), kTimeWait);
}

}  // namespace
