// A TLS send whose connection ends under it, on the inline multi-loop mode
// the server runs: the send's completion reports the failure, and nothing
// the send held (its encrypted chunk, its file block) stays with the writer.
#include "unit/common/TlsTestSupport.h"
#include "unit/net/SocketTestSupport.h"
#include "unit/net/loops/LoopsSupport.h"

#include "common/SslUnit.h"
#include "net/QelSocketWriter.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace NetTest;
using namespace QelTlsTest;
using QelNetEngine::Sockets::QelSocketWriter;

// Polls the writer's held bytes until `done` says so; bounded (5 s).
template <class Pred>
bool HeldBytesBecome(Pred done)
{
    for (int i = 0; i < 500; ++i) {
        if (done(QelSocketWriter::TlsBytesHeld()))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A file send to a peer that reads nothing fills the socket and waits for
// room; the connection then ends, closed here or reset by the peer.
TEST(TlsSendEnd, ASendCutByTheConnectionsEndFailsAndKeepsNoBuffer)
{
    EnsureLoops();
    TempDir dir;
    const CertFiles cert = MakeCert(dir, "end.test");
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx.get(), cert.Cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx.get(), cert.Key.c_str(), SSL_FILETYPE_PEM), 1);
    SslCtxPtr clientCtx = NewClientCtx();
    // Far more than the loopback queues take.
    const auto content = Pattern(32 << 20, 19);
    TempFile file(content);

    for (const bool peerResets : {false, true}) {
        SCOPED_TRACE(peerResets ? "the peer resets" : "closed here");
        TcpPair pair = MakeTcpPair();
        MemSession server = NewMemSession(serverCtx.get(), true);
        MemSession client = NewMemSession(clientCtx.get(), false);
        ASSERT_TRUE(HandShake(client, server));
        const int fd = pair.server.Get();
        auto sock = Wrap(std::move(pair.server),
                         std::make_unique<QelCommon::SslUnit>(fd, std::move(server.Ssl), server.In, server.Out));

        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        sock->SendFileAsync({}, file.Path(), 0, static_cast<int64_t>(content.size()), 30,
                            [done](bool ok) { done->set_value(ok); });
        ASSERT_TRUE(HeldBytesBecome([](int64_t held) { return held > 0; }));
        // The socket fills within a few blocks; the send then waits.
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(result.wait_for(0s), std::future_status::timeout) << "the send should wait for room";

        if (peerResets) {
            const linger reset{1, 0};
            setsockopt(pair.client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            pair.client.Reset();
        } else {
            sock->Close();
        }
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(result.get());
        sock->Close();
        EXPECT_TRUE(HeldBytesBecome([](int64_t held) { return held == 0; }))
            << QelSocketWriter::TlsBytesHeld() << " bytes still held";
    }
}

}  // namespace
