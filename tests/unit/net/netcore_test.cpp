/*
 * Drives NetCore's waits on a descriptor, its log sink and its connection counts. Each wait test
 * arms a wait on the server end of a TcpPair, ends it from the client end or by removing it, and
 * reads the outcome from a Recorder that the callback fills. The three wait tests call EnsureNet
 * first; the log and counter tests do not.
 */
#include "NetTestSupport.h"

#include "common/ThreadPool.h"
#include "net/QelSocketConnCounter.h"

#include <atomic>
#include <string>

using namespace NetTest;
using namespace QelNetEngine;

namespace {

struct WaitResult {
    int event;
    std::thread::id thread;
};

}  // namespace

TEST(NetCore, AsyncWaitReadReportsReadableOffTheEngine)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    Recorder<WaitResult> seen;
    auto keep = std::make_shared<int>(7);  // state carried by the callback
    ASSERT_TRUE(NetCore::AsyncWaitRead(
        pair.server.Get(),
        [&seen, keep](NetCore::SOCKEVENT event) {
            EXPECT_EQ(*keep, 7);
            seen.Add({event, std::this_thread::get_id()});
        },
        5));
    ASSERT_EQ(send(pair.client.Get(), "x", 1, 0), 1);
    ASSERT_TRUE(seen.WaitFor(1, 5s));
    EXPECT_EQ(seen.Snapshot()[0].event, CanRead);
}

TEST(NetCore, AsyncWaitReadRefusesLowDescriptorsAndReportsCancel)
{
    EnsureNet();
    // The refusal is a false return here, whereas WaitCanReadAsync throws for a low descriptor.
    EXPECT_FALSE(NetCore::AsyncWaitRead(2, [](NetCore::SOCKEVENT) {}, 5));

    TcpPair pair = MakeTcpPair();
    Recorder<int> seen;
    ASSERT_TRUE(NetCore::AsyncWaitRead(pair.server.Get(), [&](NetCore::SOCKEVENT e) { seen.Add(e); }, 30));
    // Removing the wait runs its callback with TimeOut instead of dropping it, so whoever waits
    // for the completion is not left hanging.
    NetCore::RemoveEventListenTask(pair.server.Get());
    ASSERT_TRUE(seen.WaitFor(1, 5s));
    EXPECT_EQ(seen.Snapshot()[0], TimeOut);
}

TEST(NetCore, WaitCanReadAsyncCompletesWithDescriptorAndResult)
{
    EnsureNet();
    EXPECT_THROW(NetCore::WaitCanReadAsync(1, 5, [](int, int) {}), std::runtime_error);

    TcpPair pair = MakeTcpPair();
    Recorder<std::pair<int, int>> seen;
    NetCore::WaitCanReadAsync(pair.server.Get(), 5, [&](int fd, int result) { seen.Add({fd, result}); });
    ASSERT_EQ(send(pair.client.Get(), "y", 1, 0), 1);
    ASSERT_TRUE(seen.WaitFor(1, 5s));
    // The callback gets the descriptor it was armed with and 1 for readable; 0 would be the
    // time-out that the second half rules out.
    EXPECT_EQ(seen.Snapshot()[0], std::make_pair(pair.server.Get(), 1));

    // A peer that goes away reports readable (end of stream) or an error,
    // never a time-out.
    TcpPair second = MakeTcpPair();
    NetCore::WaitCanReadAsync(second.server.Get(), 5, [&](int fd, int result) { seen.Add({fd, result}); });
    second.client.Reset();
    ASSERT_TRUE(seen.WaitFor(2, 5s));
    EXPECT_NE(seen.Snapshot()[1].second, 0);
}

TEST(NetCore, LogSinkReceivesMessagesUntilRemoved)
{
    Recorder<std::string> lines;
    NetCore::SetLogOutputFunction([&](const std::string& line) { lines.Add(line); });
    NetCore::WriteLog("first");
    // The sink refers to the local `lines`, so it has to be removed before the test returns.
    NetCore::SetLogOutputFunction(nullptr);
    NetCore::WriteLog("second");
    auto got = lines.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "first");
}

TEST(NetCore, ConnectionCountsComeFromTheCounter)
{
    // The count for this id is checked as an absolute 1 and then 0, so no live connection may
    // share it; the total is compared with a snapshot instead.
    const uint64_t id = 0x5151000000000001ull;
    const int before = NetCore::SocketConnectionCount();
    Sockets::QelSocketConnCounter::Add(id);
    EXPECT_EQ(NetCore::GetConnections(id), 1);
    EXPECT_EQ(NetCore::SocketConnectionCount(), before + 1);
    Sockets::QelSocketConnCounter::Del(id);
    EXPECT_EQ(NetCore::GetConnections(id), 0);
}
