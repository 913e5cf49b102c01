// The intake under a failure at each of its steps: whoever owns the
// descriptor at that step closes it, exactly once, and the client sees the
// end of its connection.
#include "unit/common/TlsTestSupport.h"
#include "unit/net/NetTestSupport.h"

#include "common/LibSslHelper.h"
#include "httpd/intake/HttpdAcceptor.h"

#include <atomic>
#include <new>
#include <poll.h>
#include <thread>

using namespace NetTest;
using namespace QelHttpd;
using Step = HttpdAcceptor::IntakeStep;

namespace {

constexpr const char* kName = "intake.faults.test";

std::atomic<Step> g_failAt{Step::Wrap};

void FailAtChosenStep(Step step)
{
    if (step == g_failAt.load())
        throw std::bad_alloc();
}

// The client's end: true once the server's side has ended the connection.
bool ClientSeesEnd(int client)
{
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
    return false;
}

struct Case {
    bool tls;
    Step failAt;
    const char* what;
};

TEST(IntakeFaults, EachDescriptorIsClosedOnceWhateverStepFails)
{
    EnsureNet();
    // Kept for the whole program, as a loaded site keeps its own; served
    // by each test, as the table holds only what was served last.
    static const QelCommon::SslCtxPtr context = [] {
        QelTlsTest::TempDir dir;
        auto cert = QelTlsTest::MakeCert(dir, kName);
        return QelCommon::LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "").Ctx;
    }();
    ASSERT_TRUE(context);
    const std::vector<QelCommon::LibSslHelper::ServedCtx> sites = {{context.get(), {kName}}};
    QelCommon::LibSslHelper::ServeContexts(sites);

    const Case cases[] = {
        {false, Step::Wrap, "plain: wrapping the descriptor fails"},
        {false, Step::HandOver, "plain: handing the connection over fails"},
        {true, Step::Handshake, "TLS: starting the hand-shake fails"},
        {true, Step::Wrap, "TLS: wrapping the descriptor after the hand-shake fails"},
        {true, Step::HandOver, "TLS: handing the connection over fails"},
    };
    HttpdAcceptor::SetFaultHook(&FailAtChosenStep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_failAt = c.failAt;
        TcpPair pair = MakeTcpPair();
        const int fd = pair.server.Release();
        ReuseProbe probe;
        std::thread client;
        if (c.tls) {
            client = std::thread([&pair] {
                timeval tv{5, 0};
                setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                auto ctx = QelTlsTest::NewClientCtx();
                QelCommon::SslPtr ssl(SSL_new(ctx.get()));
                SSL_set_fd(ssl.get(), pair.client.Get());
                QelCommon::LibSslApis::SSL_set_tlsext_host_name(ssl.get(), kName);
                (void)SSL_connect(ssl.get());  // fails when the start does
            });
        }
        HttpdAcceptor::OnAcceptEvent(fd, c.tls, {});
        EXPECT_TRUE(probe.ClosedOnce(fd));
        if (client.joinable())
            client.join();
        EXPECT_TRUE(ClientSeesEnd(pair.client.Get()));
    }
    HttpdAcceptor::SetFaultHook(nullptr);
}

}  // namespace
