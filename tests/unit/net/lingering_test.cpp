#include "NetTestSupport.h"

#include "net/LingeringClose.h"
#include "net/QelSocket.h"

#include <poll.h>

#include <string>

using namespace NetTest;
using QelNetEngine::Sockets::LingeringClose;
using QelNetEngine::Sockets::QelSocket;

namespace {

// Everything the client receives until the end of stream; false on a reset
// or when the time is up.
bool ReadToEnd(int client, std::string& got, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == EAGAIN;
        got.append(buf, static_cast<size_t>(n));
    }
    return false;
}

// Sends count bytes; false when the connection was reset on the way.
bool SendAll(int client, size_t count)
{
    const std::string chunk(65536, 'b');
    size_t sent = 0;
    while (sent < count) {
        const ssize_t n = send(client, chunk.data(), std::min(chunk.size(), count - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool WaitNoneLingering(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (LingeringClose::Count() == 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The server side is closed for good: a byte sent now is answered with a
// reset.
bool ServerGone(int client, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (send(client, "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == -1 && (errno == EPIPE || errno == ECONNRESET))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

// The answer goes out while the client has 2 MB left to send: the client
// sends them all, reads the whole answer and its end, and the descriptor
// is closed once the client has closed its side.
TEST(LingeringClose, PeerStillSendingReadsTheAnswer)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    ASSERT_TRUE(SendAll(pair.client.Get(), 4096));  // unread when the server ends
    const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(pair.server.Get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    LingeringClose::Start(pair.server.Release());

    EXPECT_TRUE(SendAll(pair.client.Get(), 2 << 20)) << "reset while sending";
    std::string got;
    EXPECT_TRUE(ReadToEnd(pair.client.Get(), got, 5s)) << "reset before the end of stream";
    EXPECT_EQ(got, answer);
    shutdown(pair.client.Get(), SHUT_WR);
    EXPECT_TRUE(WaitNoneLingering(2s)) << "the peer's end of stream ends the lingering at once";
    EXPECT_TRUE(ServerGone(pair.client.Get(), 2s));
}

// A peer that neither closes nor stops sending is cut at the window's end.
TEST(LingeringClose, WindowBoundsSilentAndEndlessPeers)
{
    EnsureNet();
    for (bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "endless sender" : "silent peer");
        TcpPair pair = MakeTcpPair();
        ASSERT_TRUE(SendAll(pair.client.Get(), 1000));
        const auto start = Clock::now();
        LingeringClose::Start(pair.server.Release(), 600ms);
        EXPECT_EQ(LingeringClose::Count(), 1);
        if (endless) {
            const std::string chunk(4096, 'e');
            while (Clock::now() - start < 4s &&
                   send(pair.client.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
                std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(WaitNoneLingering(4s));
        EXPECT_GE(Clock::now() - start, 550ms);
        EXPECT_TRUE(ServerGone(pair.client.Get(), 3s));
    }
}

// A connection whose request body is owed lingers on close; one that owes
// nothing is closed the ordinary way.
TEST(LingeringClose, QelSocketLingersOnlyWhenAsked)
{
    EnsureNet();
    for (bool owed : {false, true}) {
        SCOPED_TRACE(owed ? "body owed" : "nothing owed");
        TcpPair pair = MakeTcpPair();
        auto socket = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        socket->LingerOnClose(owed);
        socket->Close();
        EXPECT_EQ(LingeringClose::Count(), owed ? 1 : 0);
        char c;
        pollfd p{pair.client.Get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(recv(pair.client.Get(), &c, 1, 0), 0) << "the client sees the end of stream";
        shutdown(pair.client.Get(), SHUT_WR);
        EXPECT_TRUE(WaitNoneLingering(2s));
    }
}

// The number of a lingering descriptor is closed exactly once: whoever gets
// it next keeps it.
TEST(LingeringClose, ClosesOnce)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    LingeringClose::Start(pair.server.Release(), 300ms);
    ASSERT_TRUE(WaitNoneLingering(3s));
    std::this_thread::sleep_for(100ms);  // the deferred closer's turn
    UniqueFd next(open("/dev/null", O_RDONLY));
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(fcntl(next.Get(), F_GETFD), -1) << "closed a second time";
}
