// The TLS connector against openssl s_server with a test CA made by the
// openssl command, and against plain loopback peers for its failures.
#include "SocketTestSupport.h"
#include "unit/common/TlsTestSupport.h"

#include "net/SslConnector.h"

#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/wait.h>

namespace {

using namespace NetTest;
using QelNetEngine::SslConnector;
using QelNetEngine::SslConnectorInitError;
using QelTlsTest::RunShell;

constexpr const char* kName = "good.conn.test";

// A test CA, a server certificate it signed (the name and 127.0.0.1) and
// a self-signed certificate for the same name. Made once per process and
// removed at its exit: the folder holds private keys.
struct Pki {
    QelTlsTest::TempDir dir;
    std::string ca, trustedCert, trustedKey, untrustedCert, untrustedKey;
};

const Pki& TestPki()
{
    static const std::unique_ptr<const Pki> pki = [] {
        auto p = std::make_unique<Pki>();
        const auto f = [&](const char* name) { return p->dir.File(name); };
        p->ca = f("ca.pem");
        p->trustedCert = f("srv.pem");
        p->trustedKey = f("srv.key");
        p->untrustedCert = f("self.pem");
        p->untrustedKey = f("self.key");
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
        const std::string san = std::string("subjectAltName=DNS:") + kName + ",IP:127.0.0.1";
        const std::string commands[] = {
            "openssl req -x509" + ec + " -subj '/CN=Qel Test CA' -keyout " + f("ca.key") + " -out " + p->ca,
            "openssl req" + ec + " -subj /CN=" + kName + " -keyout " + p->trustedKey + " -out " + f("srv.csr"),
            "printf '" + san + "\\n' > " + f("srv.ext"),
            "openssl x509 -req -days 2 -in " + f("srv.csr") + " -CA " + p->ca + " -CAkey " + f("ca.key") +
                " -CAcreateserial -extfile " + f("srv.ext") + " -out " + p->trustedCert,
            "openssl req -x509" + ec + " -subj /CN=" + kName + " -addext " + san + " -keyout " + p->untrustedKey +
                " -out " + p->untrustedCert,
        };
        for (const auto& command : commands) {
            auto r = RunShell(command);
            if (r.Status != 0)
                throw std::runtime_error(command + ": " + r.Output);
        }
        return std::unique_ptr<const Pki>(std::move(p));
    }();
    return *pki;
}

// openssl s_server for one connection on an ephemeral loopback port. Its
// standard input stays open (lines typed there go to the client); its
// output is read for the port and for what the client sent.
class OpensslServer {
public:
    OpensslServer(const std::string& cert, const std::string& key)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                     key.c_str(), "-naccept", "1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_.Reset(in[1]);
        stdout_.Reset(out[0]);
        const std::string text = ReadUntil("\n", "ACCEPT 127.0.0.1:");
        const auto at = text.rfind(':');
        if (at != std::string::npos)
            port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 1)));
    }
    ~OpensslServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t Port() const { return port_; }
    void Type(const std::string& line) { (void)!::write(stdin_.Get(), line.data(), line.size()); }
    // The output up to the first `ending` after `marker` (10 s at most).
    std::string ReadUntil(const std::string& ending, const std::string& marker)
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto at = seen_.find(marker);
            if (at != std::string::npos) {
                const auto end = seen_.find(ending, at + marker.size());
                if (end != std::string::npos)
                    return seen_.substr(0, end);
            }
            pollfd p{stdout_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 200) == 1) {
                char buf[4096];
                const ssize_t n = ::read(stdout_.Get(), buf, sizeof buf);
                if (n <= 0)
                    break;
                seen_.append(buf, static_cast<size_t>(n));
            }
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_;
    std::string seen_;
    uint16_t port_ = 0;
};

class SslConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EnsureNet();
        SslConnector::SetTrustFile(TestPki().ca);
    }
};

TEST_F(SslConnectorTest, VerifiesTheTargetAgainstTheTrustedCa)
{
    const Pki& pki = TestPki();
    struct Case {
        const char* what;
        bool trustedServer;
        std::string domain;
        bool connects;
    };
    const Case cases[] = {
        {"trusted name", true, kName, true},
        {"peer address when no name is given", true, "", true},
        {"address written as the name", true, "127.0.0.1", true},
        {"wrong name", true, "wrong.conn.test", false},
        {"untrusted certificate", false, kName, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpensslServer server(c.trustedServer ? pki.trustedCert : pki.untrustedCert,
                             c.trustedServer ? pki.trustedKey : pki.untrustedKey);
        ASSERT_NE(server.Port(), 0);
        UniqueFd fd = ConnectTo(server.Port());
        auto sock = SslConnector::SSL_Connection(fd.Get(), c.domain, 3000);
        EXPECT_EQ(sock != nullptr, c.connects);
        if (!sock) {
            EXPECT_NE(::fcntl(fd.Get(), F_GETFD), -1) << "the descriptor stays the caller's";
            continue;
        }
        fd.Release();
        EXPECT_TRUE(IsNonBlocking(sock->SocketHandle()));
        ASSERT_NE(sock->Ssl(), nullptr);

        // Both directions go through the session on its memory BIOs.
        const std::string ping = "ping from the connector\n";
        std::promise<bool> sent;
        sock->SendAsync(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()), 5,
                        [&](bool ok) { sent.set_value(ok); });
        EXPECT_TRUE(sent.get_future().get());
        EXPECT_FALSE(server.ReadUntil("\n", "ping from the connector").empty());
        server.Type("pong from the server\n");
        std::vector<uint8_t> buf(256);
        std::promise<int> got;
        sock->RecvAsync(buf, 5, [&](int n) { got.set_value(n); });
        auto future = got.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const int n = future.get();
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(n)), "pong from the server\n");
        sock->Close();
    }
}

// The hand-shake's time-outs are tm_out kept within 1000..6000 ms; a
// failed hand-shake leaves the descriptor with the caller.
TEST_F(SslConnectorTest, StepTimeOutsAndFailuresLeaveTheDescriptor)
{
    UniqueFd listener = LoopbackListener();
    for (const auto& [tm_out, expected] : {std::pair{3000u, 3000L}, {500u, 1000L}, {10000u, 6000L}}) {
        UniqueFd fd = ConnectTo(PortOf(listener.Get()));
        UniqueFd peer(::accept(listener.Get(), nullptr, nullptr));
        peer.Reset();  // the target closes during the hand-shake
        EXPECT_EQ(SslConnector::SSL_Connection(fd.Get(), "", tm_out), nullptr);
        ASSERT_NE(::fcntl(fd.Get(), F_GETFD), -1);
        timeval tv{};
        socklen_t len = sizeof tv;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, expected) << tm_out;
    }
    // A silent target: the receive time-out ends the hand-shake.
    UniqueFd fd = ConnectTo(PortOf(listener.Get()));
    UniqueFd peer(::accept(listener.Get(), nullptr, nullptr));
    EXPECT_EQ(SslConnector::SSL_Connection(fd.Get(), kName, 500), nullptr);
    EXPECT_NE(::fcntl(fd.Get(), F_GETFD), -1);
    EXPECT_THROW(SslConnector::SSL_Connection(2, kName, 1000), std::invalid_argument);
}

TEST_F(SslConnectorTest, AsyncFormConnectsOrClosesItsOwnDescriptor)
{
    const Pki& pki = TestPki();
    {
        OpensslServer server(pki.trustedCert, pki.trustedKey);
        std::promise<std::shared_ptr<QelSocket>> result;
        auto connector = std::make_shared<SslConnector>("127.0.0.1", server.Port(), kName,
                                                        [&](std::shared_ptr<QelSocket> s) { result.set_value(s); });
        connector->DoConnectAsync();
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
        auto sock = future.get();
        ASSERT_TRUE(sock);
        EXPECT_EQ(sock->RemoteAddrInfo().Port, server.Port());
        sock->Close();
    }
    {
        // A target that answers in plain text: the descriptor the
        // connector made is closed, so the target sees the end.
        UniqueFd listener = LoopbackListener();
        std::promise<std::shared_ptr<QelSocket>> result;
        auto connector = std::make_shared<SslConnector>("127.0.0.1", PortOf(listener.Get()), "",
                                                        [&](std::shared_ptr<QelSocket> s) { result.set_value(s); });
        connector->DoConnectAsync();
        pollfd p{listener.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        UniqueFd peer(::accept(listener.Get(), nullptr, nullptr));
        const std::string answer = "HTTP/1.0 400 Bad Request\r\n\r\n";
        (void)::send(peer.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(future.get(), nullptr);
        char buf[4096];
        timeval tv{10, 0};
        ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n;
        while ((n = ::recv(peer.Get(), buf, sizeof buf, 0)) > 0) {
        }
        // An end of stream, or a reset for the bytes it left unread; not
        // the receive time-out.
        const bool ended = n == 0 || (n == -1 && errno == ECONNRESET);
        EXPECT_TRUE(ended) << "the connector's descriptor was closed; errno " << errno;
    }
    EXPECT_THROW(SslConnector("", 443, "", [](std::shared_ptr<QelSocket>) {}), std::invalid_argument);
    EXPECT_THROW(SslConnector("127.0.0.1", 443, "", nullptr), std::invalid_argument);
}

// A trust file that cannot be loaded fails the class initialisation; the
// second use throws the first failure again. Exits 0 when it does.
[[noreturn]] void InitFailureStaysFailed()
{
    SslConnector::SetTrustFile("/nonexistent/qel-ca.pem");
    std::vector<std::string> failures;
    for (int i = 0; i < 2; ++i) {
        try {
            SslConnector::SSL_Connection(100, kName, 1000);
        } catch (const SslConnectorInitError& e) {
            failures.push_back(e.what());
        }
    }
    const bool kept = failures.size() == 2 && failures[0] == failures[1] &&
                      failures[0].find("QelNetEngine.SslConnector") != std::string::npos;
    std::_Exit(kept ? 0 : 1);
}

// In a fresh process, so that the context of the other tests is not made.
TEST(SslConnectorInit, FirstFailureIsKept)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(InitFailureStaysFailed(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
