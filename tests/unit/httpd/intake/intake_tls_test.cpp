// The intake over TLS: the listener hands the descriptor to the TLS
// acceptor, and the requests are read from the decrypted stream.
#include "unit/common/TlsTestSupport.h"
#include "unit/net/NetTestSupport.h"

#include "unit/httpd/intake/EchoRoute.h"

#include "common/LibSslHelper.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/intake/HttpdAcceptor.h"
#include "httpd/routing/RequestWorker.h"

#include <string>

using namespace NetTest;
using namespace QelHttpd;

namespace {

// Put into the certificate and sent as the server name in the handshake. The Host lines below
// spell it out again and do not follow a change here.
constexpr const char* kName = "intake.tls.test";

TEST(IntakeTls, PipelinedRequestsOverTls)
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
    // The table gets a bare pointer; the static context above stays the owner and must outlive its
    // use by the listener.
    const std::vector<QelCommon::LibSslHelper::ServedCtx> sites = {{context.get(), {"*"}}};
    QelCommon::LibSslHelper::ServeContexts(sites);
    TimeHelper::Update();
    RequestWorker::SetRoute(&EchoTest::EchoPathRoute);

    UniqueFd listener = LoopbackListener();
    // The port is read before Release, while listener still holds the descriptor; the bare number
    // is kept for RemoveListener at the end.
    const uint16_t port = PortOf(listener.Get());
    const int listenFd = listener.Release();
    QelNetEngine::NetCore::AddListener_epoll(listenFd, true, &HttpdAcceptor::OnAcceptEvent);

    UniqueFd fd = ConnectTo(port);
    // Bounds each wait for the server to 5 seconds, so a missing response ends the loop below
    // instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ctx = QelTlsTest::NewClientCtx();
    QelCommon::SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.Get());
    QelCommon::LibSslApis::SSL_set_tlsext_host_name(ssl.get(), kName);
    ASSERT_EQ(SSL_connect(ssl.get()), 1);

    // Both requests leave in one write before any response is read, so the second must be served
    // from input that came with the first.
    const std::string requests = "GET /one HTTP/1.1\r\nHost: intake.tls.test\r\n\r\n"
                                 "GET /two HTTP/1.1\r\nHost: intake.tls.test\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl.get(), requests.data(), int(requests.size())), int(requests.size()));
    std::string got;
    char buf[4096];
    // One read may bring part of a response or both, so the text is collected until the second
    // path shows up.
    for (int i = 0; i < 50 && got.find("/two") == std::string::npos; ++i) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    // Finding the path straight after the blank line shows that it starts a body; comparing the
    // positions shows that responses keep the order of the requests.
    const size_t one = got.find("\r\n\r\n/one");
    const size_t two = got.find("\r\n\r\n/two");
    EXPECT_NE(one, std::string::npos) << got;
    EXPECT_NE(two, std::string::npos) << got;
    EXPECT_LT(one, two);
    // With position 0, rfind matches only at the very start, which makes this a prefix check.
    EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found", 0), 0u) << got;
    QelNetEngine::NetCore::RemoveListener(listenFd);
    RequestWorker::SetRoute(nullptr);
}

}  // namespace
