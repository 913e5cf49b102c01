// The TLS acceptor on the inline multi-loop mode the server runs: a
// hand-shake step whose wait ends on a loop runs there while a lane is
// free, so the finished hand-shake reaches its completion on the loop that
// owns the connection, with no hand-off to the pool and back.
#include "unit/common/TlsTestSupport.h"
#include "unit/net/NetTestSupport.h"
#include "unit/net/loops/LoopsSupport.h"

#include "common/LibSslHelper.h"
#include "net/SslAcceptor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <poll.h>

namespace {

using namespace NetTest;
using namespace std::chrono_literals;
using QelNetEngine::EventLoops;
using QelNetEngine::SslAcceptor;

constexpr const char* kName = "loops.acc.test";

struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool unit = false;
    bool onOwnLoop = false;
    SSL_CTX* ctx = nullptr;
    UniqueFd fd;

    bool Wait(std::chrono::seconds limit)
    {
        std::unique_lock l(lock);
        return changed.wait_for(l, limit, [this] { return done; });
    }
};

// Hand-shakes one after another, so a lane is always free: each one's
// steps run on the loop that saw its waits end, with that loop's copy of
// the context, and the completion finds itself on the loop that owns the
// descriptor.
TEST(SslAcceptorLoops, AFreeLaneRunsTheStepOnTheConnectionsLoop)
{
    EnsureLoops();
    // Kept for the whole program, as a loaded site keeps its own.
    static const QelCommon::SslCtxPtr kept = [] {
        QelCommon::LibSslHelper::UseLoopContexts(EventLoops::ConfiguredCount());
        QelTlsTest::TempDir dir;
        auto cert = QelTlsTest::MakeCert(dir, kName);
        return QelCommon::LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "").Ctx;
    }();
    SSL_CTX* const context = kept.get();
    ASSERT_NE(context, nullptr);
    const std::vector<QelCommon::LibSslHelper::ServedCtx> sites = {{context, {"*"}}};
    QelCommon::LibSslHelper::ServeContexts(sites);
    UniqueFd listener = LoopbackListener();
    const uint16_t port = PortOf(listener.Get());

    // Each kept open, so the descriptors differ and fall on every loop.
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        auto client = std::async(std::launch::async, QelTlsTest::RunShell,
                                 "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                     " -servername " + kName + " </dev/null");
        pollfd p{listener.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK));
        ASSERT_TRUE(server);
        auto outcome = outcomes.emplace_back(std::make_shared<Outcome>());
        auto acceptor = std::make_shared<SslAcceptor>([outcome](const std::shared_ptr<SslAcceptor>& done) {
            std::lock_guard l(outcome->lock);
            outcome->ctx = done->Ssl() != nullptr ? SSL_get_SSL_CTX(done->Ssl()) : nullptr;
            outcome->unit = done->MakeSslUnit() != nullptr;
            outcome->fd.Reset(done->ReleaseSocketFd());
            outcome->onOwnLoop = EventLoops::OnLoopOf(outcome->fd.Get());
            outcome->done = true;
            outcome->changed.notify_all();
        });
        acceptor->SocketFd = server.Release();
        acceptor->AsyncStart();
        ASSERT_TRUE(outcome->Wait(10s));
        const auto result = client.get();
        EXPECT_NE(result.Output.find("CN = " + std::string(kName)), std::string::npos) << result.Output;
        std::lock_guard l(outcome->lock);
        EXPECT_TRUE(outcome->unit);
        EXPECT_TRUE(outcome->onOwnLoop) << "the last step ran off the connection's loop";
        const int loop = outcome->fd.Get() % EventLoops::ConfiguredCount();
        EXPECT_EQ(outcome->ctx, QelCommon::LibSslHelper::ForLoop(context, loop));
        EXPECT_NE(outcome->ctx, context);
    }
}

}  // namespace
