// The local bridge's connections: ports tried in turn, unix sockets and
// the account that serves them, and the idle queue's rules.
#include "unit/httpd/TempDir.h"
#include "unit/net/NetTestSupport.h"

#include "httpd/bridge/BridgeBase.h"
#include "httpd/bridge/LocalConnect.h"
#include "httpd/bridge/LocallyBridgeEngine.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/un.h>

using namespace NetTest;
using namespace QelHttpd;
using QelHttpd::Bridge::LocalConnect;

namespace {

// The port is read while the probe still holds it, and the probe is released on return, so the
// caller gets a number with no listener behind it. A loopback connect to it is refused rather than
// left waiting.
uint16_t ClosedPort()
{
    UniqueFd probe = LoopbackListener();
    return PortOf(probe.Get());
}

// The bind creates the socket file, so the path must not exist yet, and snprintf would cut one
// longer than sun_path. Nothing here accepts: the kernel completes a connect while the backlog of
// 4 has room.
UniqueFd UnixListener(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.Get(), 4), 0);
    return fd;
}

TEST(LocalConnect, PortsAreTriedInTurnFromTheStartIndex)
{
    EnsureNet();
    UniqueFd live = LoopbackListener();
    const int32_t livePort = PortOf(live.Get());
    const int32_t closed = ClosedPort();
    const std::vector<int32_t> ports{closed, livePort};
    // With the list {closed, live}, start 0 meets the refused port first and must go on, start 1
    // hits the live one directly, and start 2 lies past the end, so it passes only if the index
    // wraps round.
    for (uint64_t start : {0u, 1u, 2u}) {
        auto socket = LocalConnect::Tcp(ports, start);
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->RemoteAddrInfo().Port, livePort);
        EXPECT_EQ(socket->RemoteAddrInfo().Address, "127.0.0.1");
        socket->Close();
    }
    EXPECT_THROW(LocalConnect::Tcp({closed, closed}, 0), BridgeConnectError);
    EXPECT_THROW(LocalConnect::Tcp({}, 0), BridgeConnectError);
}

TEST(LocalConnect, StartIndexCountsUpByOne)
{
    const uint64_t first = Bridge::BridgeBase::NextHostIndex();
    EXPECT_EQ(Bridge::BridgeBase::NextHostIndex(), first + 1);
}

TEST(LocalConnect, UnixSocketOfThisAccount)
{
    EnsureNet();
    TempDir dir;
    const std::string path = dir.Dir() + "w.sock";
    UniqueFd listener = UnixListener(path);
    auto socket = LocalConnect::Unix(path, "");
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->IsUnixSocket());
    EXPECT_EQ(socket->RemoteAddrInfo().Address, path);
    socket->Close();
    EXPECT_THROW(LocalConnect::Unix(dir.Dir() + "missing.sock", ""), BridgeConnectError);
}

TEST(LocalConnect, WhoMayServeAUnixSocket)
{
    EXPECT_TRUE(LocalConnect::PeerAllowed(::geteuid(), ""));
    EXPECT_TRUE(LocalConnect::PeerAllowed(0, ""));
    // This holds only while the tests do not themselves run under uid 54321. In the next line,
    // naming an account that does not exist must not let a stranger in.
    EXPECT_FALSE(LocalConnect::PeerAllowed(54321, ""));
    EXPECT_FALSE(LocalConnect::PeerAllowed(54321, "no-such-account-here"));
    // On systems without the account getpwnam returns null, and the line then passes without
    // testing the name lookup.
    EXPECT_TRUE(LocalConnect::PeerAllowed(65534, "nobody") || ::getpwnam("nobody") == nullptr);
}

TEST(LocallyBridgeEngine, ModesAndSocketPath)
{
    const auto asp = LocallyBridgeEngine::Create("site1", std::nullopt, {});
    EXPECT_TRUE(asp->IsUnixMode());
    EXPECT_FALSE(asp->IsAppHost());
    EXPECT_EQ(asp->SocketPath(), "/dev/shm/qel/site1.sock");
    const auto unixHost = LocallyBridgeEngine::Create("site1", std::string("/tmp/qel_dotnet_core-site1"), {});
    EXPECT_EQ(unixHost->SocketPath(), "/tmp/qel_dotnet_core-site1");
    const auto ports = LocallyBridgeEngine::Create("site1", std::nullopt, {9001, 9002});
    EXPECT_FALSE(ports->IsUnixMode());
    EXPECT_TRUE(ports->IsAppHost());
}

TEST(LocallyBridgeEngine, IdleQueueKeepsOnlyConnectionsWorthKeeping)
{
    EnsureNet();
    UniqueFd live = LoopbackListener();
    const auto engine = LocallyBridgeEngine::Create("site1", std::nullopt, {PortOf(live.Get())});
    auto fresh = Bridge::LocalConnect::Tcp({PortOf(live.Get())}, 0);
    engine->SocketReuse(fresh, 3);
    EXPECT_EQ(engine->IdleCount(), 1u);
    auto worn = Bridge::LocalConnect::Tcp({PortOf(live.Get())}, 0);
    // One use above the limit is enough: the engine closes the socket itself and the queue stays
    // at one.
    engine->SocketReuse(worn, LocallyBridgeEngine::kMaxUses + 1);
    EXPECT_EQ(engine->IdleCount(), 1u);
    EXPECT_FALSE(worn->IsConnected());
    auto closed = Bridge::LocalConnect::Tcp({PortOf(live.Get())}, 0);
    closed->Close();
    // A count of 1 is well below the limit, so only the closed state can keep this socket out of
    // the queue.
    engine->SocketReuse(closed, 1);
    EXPECT_EQ(engine->IdleCount(), 1u);
    fresh->Close();
}

}  // namespace
