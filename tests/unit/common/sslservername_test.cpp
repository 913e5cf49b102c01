// Server contexts against the openssl command-line client: the certificate
// follows the server name the client sends.
#include "common/LibSslApis.h"
#include "common/LibSslHelper.h"
#include "common/SslUnit.h"
#include "common/UniqueFd.h"
#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

using namespace QelTlsTest;
using QelCommon::LibSslHelper;
using QelCommon::SslUnit;
using QelCommon::UniqueFd;

namespace {

constexpr std::string_view kGreeting = "hello from qel\n";

// Blocks until all bytes are gone. It returns false on an error or when the send timeout of the
// socket runs out; an empty span is a success without any call.
bool SendAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the client into an error return; otherwise
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        // send may take only part of the bytes, so the rest goes into the next round.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Accepts one loopback connection and serves it with blocking send and
// recv: the hand-shake over memory BIOs, then a greeting through SslUnit.
class TinyTlsServer {
public:
    // The socket is listening before the constructor returns, so a client may connect at once,
    // even if the thread has not yet run. The port is left at 0 for the kernel to pick a free one,
    // and getsockname reads it back. The context is borrowed and must outlive this object.
    explicit TinyTlsServer(SSL_CTX* ctx) : ctx_(ctx)
    {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.Get(), 1) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen failed");
        port_ = ntohs(addr.sin_port);
        // Started last, in the body: the listener and the port are set by then, and so is
        // handShaken_, although it is declared after the thread.
        thread_ = std::thread([this] { Serve(); });
    }
    ~TinyTlsServer()
    {
        // Finish may have joined already, and a second join would throw. If it was not called, the
        // join is needed here, because destroying a running std::thread ends the program.
        if (thread_.joinable())
            thread_.join();
    }
    int Port() const { return port_; }
    // Waits for the connection to end; true when the hand-shake completed.
    bool Finish()
    {
        // May be called once only. After the join the thread no longer writes, so the flag read
        // next is final.
        thread_.join();
        return handShaken_;
    }

private:
    void Serve()
    {
        // Waits at most 15 seconds for a client, so that a client that fails to start cannot leave
        // the join hanging forever.
        pollfd p{listener_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 15000) != 1)
            return;
        UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn)
            return;
        // Limits each single recv and send to 10 seconds, for a client that connects and then
        // falls silent.
        timeval tv{10, 0};
        ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto session = NewMemSession(ctx_, true);
        std::uint8_t buf[16384];
        // Each round feeds what arrived into the session, lets the hand-shake go as far as it can
        // and sends what it produced. WANT_READ means another round; the limit of 20 stops an
        // exchange that never completes.
        for (int round = 0; round < 20; ++round) {
            ssize_t n = ::recv(conn.Get(), buf, sizeof buf, 0);
            if (n <= 0)
                return;
            BIO_write(session.In, buf, static_cast<int>(n));
            int rc = SSL_do_handshake(session.Ssl.get());
            // Sent before the result is looked at, because output can be waiting in each case: the
            // server's flight on WANT_READ and its last messages on success.
            if (!SendAll(conn.Get(), Drain(session.Out)))  // also the alert of a refusal
                return;
            if (rc == 1) {
                handShaken_ = true;
                break;
            }
            if (SSL_get_error(session.Ssl.get(), rc) != SSL_ERROR_WANT_READ)
                return;
        }
        if (!handShaken_)
            return;
        // The unit takes over the SSL object, so session.Ssl must not be used from here on. The
        // two BIO pointers are passed along because the unit moves its data through the same
        // memory buffers as the hand-shake.
        SslUnit unit(conn.Get(), std::move(session.Ssl), session.In, session.Out);
        auto out = unit.LocalDataToNetData(
            std::span(reinterpret_cast<const std::uint8_t*>(kGreeting.data()), kGreeting.size()));
        EXPECT_FALSE(out.Error);
        EXPECT_EQ(out.NotTaken, 0u);
        SendAll(conn.Get(), out.Data);
    }

    SSL_CTX* ctx_;
    UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> handShaken_{false};
};

}  // namespace

TEST(ServerNameWithOpensslClient, CertificateFollowsTheServerName)
{
    TempDir dir;
    auto fallback = MakeCert(dir, "qel-fallback");
    auto alpha = MakeCert(dir, "qel-alpha");
    auto beta = MakeCert(dir, "qel-beta", true);  // DER
    auto wild = MakeCert(dir, "qel-wild");
    auto only13 = MakeCert(dir, "qel-only13");
    auto made = [](const CertFiles& cert, std::string_view version = "") {
        return LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, version, "").Ctx;
    };
    // Owns the contexts; the site list below refers to them by index and holds bare pointers. The
    // last one allows TLS 1.3 alone and so differs from the default on which each session starts.
    const SslCtxPtr contexts[] = {made(fallback), made(alpha), made(beta), made(wild), made(only13, "tls1.3")};
    SSL_CTX* dflt = contexts[0].get();
    const std::vector<LibSslHelper::ServedCtx> sites = {
        {dflt, {"*"}},
        {contexts[1].get(), {"alpha.sc.test"}},
        {contexts[2].get(), {"beta.sc.test", "www.beta.sc.test"}},
        {contexts[3].get(), {"*.wild.sc.test"}},
        {contexts[4].get(), {"only13.sc.test"}},
    };
    LibSslHelper::ServeContexts(sites);
    ASSERT_EQ(LibSslHelper::DefaultCTX().get(), dflt);

    struct Case {
        const char* servername;  // none: no server name sent
        const char* cn;          // none: hand-shake refused
    } cases[] = {
        {"alpha.sc.test", "qel-alpha"},
        {"WWW.Beta.SC.Test", "qel-beta"},
        {"a.wild.sc.test", "qel-wild"},
        {"nobody.sc.test", "qel-fallback"},
        {nullptr, "qel-fallback"},
        {"only13.sc.test", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servername ? c.servername : "(none)");
        // A server takes one connection, so each case needs a new one. It always starts on the
        // default context, and any other certificate must come from the server name.
        TinyTlsServer server(dflt);
        std::string sni = c.servername ? std::string("-servername ") + c.servername : "-noservername";
        // With its input at /dev/null the client would quit at once; -ign_eof keeps it reading
        // until the server closes, so the greeting gets into the output. timeout ends a client
        // that hangs.
        auto client = RunShell("timeout 15 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                          " " + sni + " -ign_eof </dev/null");
        bool handShaken = server.Finish();
        if (c.cn == nullptr) {
            // A refusal must show on both sides: no completed hand-shake on the server, and an
            // alert but no greeting at the client.
            EXPECT_FALSE(handShaken);
            EXPECT_NE(client.Output.find("alert handshake failure"), std::string::npos) << client.Output;
            EXPECT_EQ(client.Output.find(kGreeting), std::string::npos);
            continue;
        }
        EXPECT_TRUE(handShaken);
        // The subject line reads "CN = name" or, in newer clients, "CN=name".
        bool named = client.Output.find("CN = " + std::string(c.cn) + "\n") != std::string::npos ||
                     client.Output.find("CN=" + std::string(c.cn) + "\n") != std::string::npos;
        EXPECT_TRUE(named) << client.Output;
        EXPECT_NE(client.Output.find(kGreeting), std::string::npos) << client.Output;
    }
    LibSslHelper::ServeContexts({});
}
