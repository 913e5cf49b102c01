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

}  // namespace NetTest
