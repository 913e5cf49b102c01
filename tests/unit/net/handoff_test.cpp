// What happens to work handed off an engine worker when the pools refuse it.
#include "NetTestSupport.h"

#include "common/ThreadPool.h"
#include "net/EngineHandlers.h"
#include "net/WorkThreadPool.h"

#include <future>
#include <poll.h>
#include <pthread.h>

using namespace NetTest;
using namespace QelNetEngine;

namespace {

// Restores the general pool's queue limit when the test ends.
struct QueueLimitGuard {
    // SetQueueLimit returns the previous limit, which the destructor puts back even when a failed
    // assertion leaves the test early.
    explicit QueueLimitGuard(size_t limit) : saved(QelCommon::ThreadPool::SetQueueLimit(limit)) {}
    ~QueueLimitGuard() { QelCommon::ThreadPool::SetQueueLimit(saved); }
    size_t saved;
};

std::string ThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

void DropAccepted(int fd, bool, const QelCommon::QelNetAddress&) { close(fd); }

}  // namespace

TEST(EngineHandOff, ReadWaitRefusedByTheGeneralPoolRunsOnTheWorkThreadPool)
{
    EnsureNet();
    // With a limit of 0 the general pool accepts no queued work, so the read callback has to take
    // the fallback path.
    QueueLimitGuard refuseAll(0);
    TcpPair pair = MakeTcpPair();
    std::promise<bool> onWorkPool;
    ASSERT_TRUE(NetCore::AsyncWaitRead(
        pair.server.Get(), [&](NetCore::SOCKEVENT) { onWorkPool.set_value(WorkThreadPool::IsPoolThread()); }, 5));
    // This byte makes the descriptor readable and so triggers the callback; until then the wait is
    // only registered.
    ASSERT_EQ(send(pair.client.Get(), "x", 1, 0), 1);
    auto f = onWorkPool.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(EngineHandOffDeathTest, ReadWaitRefusedByBothPoolsRunsOnTheEngineWorker)
{
    // The threadsafe style starts the test program afresh for the child instead of relying on a
    // bare fork, which would not carry over the engine's threads. It also keeps the pool shutdown
    // out of the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells which step failed: 2 for registering the wait, 3 for the send, 4 for a
    // callback that never came and 5 for one on the wrong thread.
    EXPECT_EXIT(
        {
            EnsureNet();
            QelCommon::ThreadPool::SetQueueLimit(0);
            WorkThreadPool::Shutdown();
            TcpPair pair = MakeTcpPair();
            std::promise<std::string> thread;
            if (!NetCore::AsyncWaitRead(
                    pair.server.Get(), [&](NetCore::SOCKEVENT) { thread.set_value(ThreadName()); }, 5))
                _exit(2);
            if (send(pair.client.Get(), "x", 1, 0) != 1)
                _exit(3);
            auto f = thread.get_future();
            if (f.wait_for(5s) != std::future_status::ready)
                _exit(4);
            _exit(f.get() == "qel-epoll-work" ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EngineHandOff, AcceptedConnectionRefusedByThePoolIsDropped)
{
    EnsureNet();
    Recorder<std::string> log;
    NetCore::SetLogOutputFunction([&](const std::string& line) { log.Add(line); });
    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());
    // The number is kept because the listener must still be removed by it after ownership has been
    // released.
    const int fd = listener.Release();
    {
        QueueLimitGuard refuseAll(0);
        NetCore::AddListener_epoll(fd, false, &DropAccepted);
        UniqueFd client = ConnectTo(port);
        pollfd p{client.Get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char c;
        // Either end of stream (0) or a reset (-1) proves the close; only received data would
        // fail.
        EXPECT_LE(recv(client.Get(), &c, 1, 0), 0) << "the refused connection is closed";
        // Waiting inside the scope keeps the limit at 0 until the refusal has been logged.
        ASSERT_TRUE(log.WaitFor(1, 5s));
    }
    EXPECT_NE(log.Snapshot()[0].find("refused"), std::string::npos);
    // The log function captures a local recorder by reference, so it is taken out before that
    // recorder is destroyed.
    NetCore::SetLogOutputFunction(nullptr);
    NetCore::RemoveListener(fd);
}

TEST(EngineHandOff, CallbacksWithoutTheirStateLeaveTheDescriptorAlone)
{
    Recorder<std::string> log;
    NetCore::SetLogOutputFunction([&](const std::string& line) { log.Add(line); });
    TcpPair pair = MakeTcpPair();
    const int fd = pair.server.Get();
    // Each of the three callbacks gets a null state and must log one line, giving the 3 entries
    // checked below, without closing or shutting down the descriptor.
    EngineHandlers::EpollEvent_OnCanRead(fd, CanRead, nullptr);
    EngineHandlers::EpollEvent_OnCanRead_ForTask(fd, CanRead, nullptr);
    EngineHandlers::TcpWrite__Complete(fd, 0, nullptr);
    NetCore::SetLogOutputFunction(nullptr);
    EXPECT_EQ(log.Snapshot().size(), 3u);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(send(fd, "ok", 2, MSG_NOSIGNAL), 2) << "the connection is untouched";
    char buf[2];
    EXPECT_EQ(recv(pair.client.Get(), buf, 2, MSG_WAITALL), 2);
}
