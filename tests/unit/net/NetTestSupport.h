// Helpers shared by the network engine tests: the engine bound and
// started once per process, loopback sockets and a waitable recorder.
#pragma once

#include "common/UniqueFd.h"
#include "net/EngineBindStatic.h"
#include "net/NetCore.h"
#include "support/LoopbackSockets.h"
#include "support/Recorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NetTest {

using Clock = std::chrono::steady_clock;
using QelCommon::UniqueFd;
using namespace std::chrono_literals;
using TestSupport::ConnectTo;
using TestSupport::LoopbackListener;
using TestSupport::PortOf;
using TestSupport::Recorder;

inline void EnsureNet()
{
    static const bool ready = [] {
        std::signal(SIGPIPE, SIG_IGN);
        QelNetEngine::BindStatic();
        QelNetEngine::NetCore::Start();
        return true;
    }();
    ASSERT_TRUE(ready);
}

// A connected loopback pair: `server` non-blocking, `client` blocking.
struct TcpPair {
    UniqueFd server;
    UniqueFd client;
};

inline TcpPair MakeTcpPair()
{
    UniqueFd listener = LoopbackListener();
    UniqueFd client = ConnectTo(PortOf(listener.Get()));
    UniqueFd server(accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK));
    EXPECT_TRUE(server.Valid());
    return {std::move(server), std::move(client)};
}

inline bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

inline int OpenDescriptorCount()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

// Checks that a descriptor number is closed exactly once. Make it before
// the step that closes the descriptor (its pipe must not take the number).
// ClosedOnce waits (up to `limit`) until the number is free, puts the
// pipe's read end on that very number, runs `then` (what might close it a
// second time), waits `settle` for a stray deferred close, and tells
// whether the pipe is still open there and works. False as well when the
// number never became free.
class ReuseProbe {
public:
    ReuseProbe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            reader_.Reset(ends[0]);
            writer_.Reset(ends[1]);
        }
    }

    ::testing::AssertionResult ClosedOnce(int fd, const std::function<void()>& then = {},
                                          std::chrono::milliseconds limit = 3s,
                                          std::chrono::milliseconds settle = 600ms)
    {
        if (!reader_.Valid())
            return ::testing::AssertionFailure() << "no pipe";
        const auto deadline = Clock::now() + limit;
        while (fcntl(fd, F_GETFD) != -1) {
            if (Clock::now() >= deadline)
                return ::testing::AssertionFailure() << "descriptor " << fd << " was never closed";
            std::this_thread::sleep_for(5ms);
        }
        // The lowest free number from fd on: fd itself unless another
        // thread took it meanwhile.
        UniqueFd reused(fcntl(reader_.Get(), F_DUPFD_CLOEXEC, fd));
        if (reused.Get() != fd)
            return ::testing::AssertionFailure() << "descriptor " << fd << " was taken by someone else meanwhile";
        if (then)
            then();
        std::this_thread::sleep_for(settle);
        if (fcntl(fd, F_GETFD) == -1)
            return ::testing::AssertionFailure() << "descriptor " << fd << " was closed a second time";
        char c = 0;
        if (write(writer_.Get(), "x", 1) != 1 || read(fd, &c, 1) != 1 || c != 'x')
            return ::testing::AssertionFailure() << "descriptor " << fd << " no longer carries the new pipe";
        return ::testing::AssertionSuccess();
    }

private:
    UniqueFd reader_;
    UniqueFd writer_;
};

}  // namespace NetTest
