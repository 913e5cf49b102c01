// The closer of connections answered before their request was read.
#include "aspd/requests/LingeringCloser.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

using QelAspd::AspxCore::LingeringCloser;
using QelCommon::UniqueFd;
using namespace std::chrono_literals;

namespace {

struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = UniqueFd(fds[0]);
        client = UniqueFd(fds[1]);
    }
    UniqueFd server;
    UniqueFd client;
};

bool WaitHeld(const LingeringCloser& closer, size_t count, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (closer.Held() != count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return closer.Held() == count;
}

// What the client reads until the end (or 2 s).
std::string ReadToEnd(int fd)
{
    std::string out;
    char buf[256];
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

TEST(LingeringCloser, TheAnswerArrivesAndTheRestOfTheRequestIsTaken)
{
    LingeringCloser closer(2000);
    Pair p;
    ASSERT_EQ(::send(p.server.Get(), "busy", 4, 0), 4);
    closer.Add(std::move(p.server));
    // The client reads the answer and its end, and may still write its
    // request: nothing is reset under it.
    EXPECT_EQ(ReadToEnd(p.client.Get()), "busy");
    const std::string request(100000, 'r');
    size_t sent = 0;
    for (int i = 0; i < 1000 && sent < request.size(); ++i) {
        const ssize_t n = ::send(p.client.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "a write after the answer";
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(closer.Held(), 1u);
    // The peer's own close ends the linger at once.
    p.client.Reset();
    EXPECT_TRUE(WaitHeld(closer, 0, 1s));
}

TEST(LingeringCloser, ASilentPeerIsClosedAfterTheLinger)
{
    LingeringCloser closer(200);
    Pair a, b;
    const auto start = std::chrono::steady_clock::now();
    closer.Add(std::move(a.server));
    closer.Add(std::move(b.server));
    EXPECT_EQ(closer.Held(), 2u);
    EXPECT_TRUE(WaitHeld(closer, 0, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    // Closed: the peer's write now fails.
    EXPECT_LT(::send(a.client.Get(), "x", 1, MSG_NOSIGNAL), 0);
}

TEST(LingeringCloser, EndsWhatItHoldsWhenItEnds)
{
    Pair p;
    {
        LingeringCloser closer(60000);
        closer.Add(std::move(p.server));
        EXPECT_EQ(closer.Held(), 1u);
    }
    EXPECT_EQ(ReadToEnd(p.client.Get()), "");
    EXPECT_LT(::send(p.client.Get(), "x", 1, MSG_NOSIGNAL), 0);
}
