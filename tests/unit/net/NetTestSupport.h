// Helpers shared by the network engine tests: the engine bound and
// started once per process, loopback sockets and a waitable recorder.
#pragma once

#include "common/UniqueFd.h"
#include "net/EngineBindStatic.h"
#include "net/NetCore.h"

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

inline uint16_t PortOf(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A listening socket on 127.0.0.1, ephemeral port, blocking.
inline UniqueFd LoopbackListener()
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd.Get(), 512), 0);
    return fd;
}

inline UniqueFd ConnectTo(uint16_t port, int family = AF_INET)
{
    UniqueFd fd(socket(family, SOCK_STREAM, 0));
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(port);
        rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    EXPECT_EQ(rc, 0) << "connect to port " << port;
    return fd;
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

// Values reported from other threads; tests wait with a deadline.
template <class T>
class Recorder {
public:
    void Add(T value)
    {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    std::vector<T> Snapshot()
    {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

}  // namespace NetTest
