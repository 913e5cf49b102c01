// The stand-in worker host over a real unix listener: the 503 answer with
// the pid, the in-flight count, and a stop that leaves taken connections
// to finish while new ones wait in the backlog.
#include "aspd/StandInWorkerHost.h"
#include "common/UniqueFd.h"
#include "support/TempDir.h"
#include "unit/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using QelAspd::StandInWorkerHost;
using QelCommon::UniqueFd;

// The path and its closing zero must fit sun_path, as the copy takes size() + 1 bytes and does not
// check the length.
sockaddr_un Address(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

UniqueFd Listen(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = Address(path);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.Get(), 16), 0);
    return fd;
}

UniqueFd Connect(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = Address(path);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Five seconds bound every recv on this socket, so a host that never answers fails the test
    // instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until recv returns 0 at the peer's close, or -1 on an error or timeout; both end the loop,
// and what came before is returned.
std::string ReadAll(int fd)
{
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// MSG_NOSIGNAL turns a write to a closed peer into a failed assertion, where SIGPIPE would end the
// whole test process.
void Send(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

// Polls about 5 s (500 rounds of 10 ms), with one last look after the final sleep.
bool WaitFor(const std::function<bool()>& cond)
{
    for (int i = 0; i < 500; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Member order matters: path is built from dir, and host, declared last, is destroyed first, while
// the listener is still open and the folder exists.
struct Host {
    explicit Host(int domains, int headTimeoutMs = StandInWorkerHost::kHeadTimeoutMs) : host(headTimeoutMs)
    {
        NetTest::EnsureNet();
        listener = Listen(path);
        QelAspd::WorkerHostSettings settings;
        settings.SiteName = "t";
        settings.ListenFd = listener.Get();
        settings.DomainCount = domains;
        host.Init(settings);
        host.Start();
    }
    TestSupport::TempDir dir;
    std::string path = dir.Dir() + "s.sock";
    UniqueFd listener;
    StandInWorkerHost host;
};

TEST(StandInWorkerHost, AnswersEveryHeadWith503AndThePid)
{
    Host h(2);
    // The host runs inside the test process, so the pid in its answer is the test's own.
    const std::string expected = StandInWorkerHost::Response(::getpid());
    EXPECT_NE(expected.find("Connection: close\r\n"), std::string::npos);
    for (int i = 0; i < 4; ++i) {
        UniqueFd c = Connect(h.path);
        Send(c.Get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(ReadAll(c.Get()), expected);
    }
    // Polled, since the client seeing the end of the answer does not prove that the host has
    // already counted it out.
    EXPECT_TRUE(WaitFor([&] { return h.host.InFlight() == 0; }));
}

TEST(StandInWorkerHost, AHeadTakenBeforeTheStopIsStillAnswered)
{
    Host h(1);
    UniqueFd taken = Connect(h.path);
    // The head is cut inside the name "Host"; the later "st: x" completes it.
    Send(taken.Get(), "GET / HTTP/1.1\r\nHo");
    // Without this wait the connection might still sit in the backlog when the host stops, and
    // would not count as taken.
    ASSERT_TRUE(WaitFor([&] { return h.host.InFlight() == 1; }));

    h.host.StopAccepting();
    // A connection made now waits in the backlog: nobody takes it.
    UniqueFd waiting = Connect(h.path);
    // The kernel completes the connect and buffers these bytes without an accept.
    Send(waiting.Get(), "GET / HTTP/1.0\r\n\r\n");
    // Time for a host that still accepted to take the second connection, which would raise the
    // count to 2.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.host.InFlight(), 1);

    Send(taken.Get(), "st: x\r\n\r\n");
    EXPECT_EQ(ReadAll(taken.Get()), StandInWorkerHost::Response(::getpid()));
    EXPECT_TRUE(WaitFor([&] { return h.host.InFlight() == 0; }));

    // A second host on the same socket (the replacement) serves it.
    StandInWorkerHost next;
    QelAspd::WorkerHostSettings settings;
    settings.ListenFd = h.listener.Get();
    next.Init(settings);
    next.Start();
    // Nothing is sent again: the request buffered before this host existed is what it answers.
    EXPECT_EQ(ReadAll(waiting.Get()), StandInWorkerHost::Response(::getpid()));
    next.Unload();
}

TEST(StandInWorkerHost, AHeadThatNeverEndsIsDroppedAfterItsTime)
{
    // 300 ms is far below the client's 5 s receive limit, so the host's time runs out first.
    Host h(1, 300);
    UniqueFd c = Connect(h.path);
    Send(c.Get(), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(ReadAll(c.Get()), "");
    EXPECT_TRUE(WaitFor([&] { return h.host.InFlight() == 0; }));
}

}  // namespace
