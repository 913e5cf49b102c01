// Helpers shared by the engine tests: one engine for the whole process,
// loopback socket pairs and a recorder for callbacks.
#pragma once

#include "common/UniqueFd.h"
#include "engine/qelepoll.h"
#include "support/EpollRegistrations.h"
#include "support/LoopbackSockets.h"
#include "support/Recorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace EngineTest {

using Clock = std::chrono::steady_clock;
using QelCommon::UniqueFd;

// The engine is a process-wide singleton: start it once, wait until it runs.
inline void EnsureEngine()
{
    static const bool started = [] {
        std::signal(SIGPIPE, SIG_IGN);
        if (QelEpoll_Init() != 0 || QelEpoll_Start() != 0)
            return false;
        for (int i = 0; i < 200 && !QelEpoll_IsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return QelEpoll_IsRunning();
    }();
    ASSERT_TRUE(started);
}

inline bool OnEngineWorker()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "qel-epoll-work") == 0;
}

inline void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct FdPair {
    UniqueFd a;
    UniqueFd b;
};

inline FdPair UnixPair()
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

using TestSupport::ConnectTo;
using TestSupport::RegisteredMask;
using TestSupport::PortOf;

inline UniqueFd Listener() { return TestSupport::LoopbackListener(SOCK_NONBLOCK); }

// A TCP connection over loopback: `server` is non-blocking (the side the
// engine writes on), `client` is blocking.
inline FdPair TcpPair(int serverSendBuffer = 0, int clientReceiveBuffer = 0)
{
    UniqueFd listener = Listener();
    UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
    if (clientReceiveBuffer > 0)
        setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(PortOf(listener.Get()));
    EXPECT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    UniqueFd server(accept4(listener.Get(), nullptr, nullptr, 0));
    for (int i = 0; i < 200 && !server.Valid(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.Reset(accept4(listener.Get(), nullptr, nullptr, 0));
    }
    EXPECT_TRUE(server.Valid());
    SetNonBlocking(server.Get());
    if (serverSendBuffer > 0)
        setsockopt(server.Get(), SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
    return {std::move(server), std::move(client)};
}

// Writes until the socket takes no more, also after what is in flight has
// settled in the peer's receive buffer.
inline void FillSendBuffer(int fd)
{
    std::vector<char> chunk(65536, 'x');
    int quietRounds = 0;
    // Quiet for longer than the peer's delayed acknowledgement (at most
    // 200 ms): a late one would free room and make the socket writable.
    for (int round = 0; round < 50 && quietRounds < 5; ++round) {
        size_t taken = 0;
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            taken += static_cast<size_t>(n);
        }
        quietRounds = taken == 0 ? quietRounds + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Reads and drops whatever is there without waiting.
inline void Drain(int fd)
{
    char buf[65536];
    for (int i = 0; i < 100000; ++i)
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
            return;
}

// Collects callbacks; test threads wait on it with a deadline.
struct Recorder {
    struct Entry {
        int fd;
        int value;
        bool onWorker;
        Clock::time_point at;
    };

    void Add(int fd, int value) { entries.Add(Entry{fd, value, OnEngineWorker(), Clock::now()}); }
    bool WaitFor(size_t count, std::chrono::milliseconds limit) { return entries.WaitFor(count, limit); }
    std::vector<Entry> Snapshot() { return entries.Snapshot(); }

    TestSupport::Recorder<Entry> entries;
};

// QelEpoll_Event_Callback and Qel_TcpWrite_Complete_Callback that record
// into the Recorder passed as udata.
inline void RecordEvent(int fd, int event, void* udata)
{
    static_cast<Recorder*>(udata)->Add(fd, event);
}

}  // namespace EngineTest
