// TLS through QelSocket: the server session runs over memory BIOs (as the
// TLS acceptor leaves it); the hand-shake is driven here with a client
// session, which then talks to the server over a real loopback socket.
#include "SocketTestSupport.h"

#include "../common/TlsTestSupport.h"
#include "common/SslUnit.h"
#include "net/WorkThreadPool.h"

#include <future>

using namespace NetTest;
using namespace QelTlsTest;

namespace {

// The client end: a TLS session over memory BIOs pumped through a blocking
// socket. One thread may send while another receives.
class TlsClient {
public:
    TlsClient(MemSession session, int fd) : s_(std::move(session)), fd_(fd) {}

    // Encrypts at most 16384 bytes at a time, the largest plaintext one TLS record holds, and
    // sends each piece's wire bytes before the next, so 8 MiB takes 512 rounds. The lock covers
    // the encryption and not the blocking send: a reader on another thread can go on decrypting,
    // and that is what drains an echo.
    bool SendAll(std::span<const uint8_t> data)
    {
        while (!data.empty()) {
            const size_t chunk = std::min<size_t>(data.size(), 16384);
            std::vector<uint8_t> wire;
            {
                std::lock_guard lock(m_);
                // A memory BIO takes whatever is written to it, so a short or failed write means
                // the session itself is broken.
                if (SSL_write(s_.Ssl.get(), data.data(), static_cast<int>(chunk)) != static_cast<int>(chunk))
                    return false;
                wire = Drain(s_.Out);
            }
            for (size_t sent = 0; sent < wire.size();) {
                const ssize_t n = send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += static_cast<size_t>(n);
            }
            data = data.subspan(chunk);
        }
        return true;
    }

    // The data and the close_notify in one flight: one send of both records.
    bool SendWithCloseNotify(std::string_view data)
    {
        std::vector<uint8_t> wire;
        {
            std::lock_guard lock(m_);
            if (SSL_write(s_.Ssl.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
                return false;
            // The alert goes into the same output BIO behind the data record, so the one Drain
            // below picks up both.
            SSL_shutdown(s_.Ssl.get());
            wire = Drain(s_.Out);
        }
        // A partial send counts as a failure, because the two records would then no longer travel
        // together.
        return send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
    }

    // Plaintext until n bytes, end of stream or 10 s.
    std::vector<uint8_t> ReadUpTo(size_t n)
    {
        // The limit applies to each recv, so it bounds a silent peer and starts again whenever
        // bytes arrive.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<uint8_t> out(n);
        size_t got = 0;
        std::vector<uint8_t> wire(65536);
        while (got < n) {
            {
                std::lock_guard lock(m_);
                int r;
                // Decrypts what the input BIO already holds before going to the socket: one recv
                // can bring several records, and waiting for the network while plaintext is ready
                // could block for nothing.
                while (got < n && (r = SSL_read(s_.Ssl.get(), out.data() + got, static_cast<int>(n - got))) > 0)
                    got += static_cast<size_t>(r);
            }
            if (got >= n)
                break;
            // Waits without the lock, so that a sending thread can use the session meanwhile; the
            // bytes are then fed to it under the lock.
            const ssize_t r = recv(fd_, wire.data(), wire.size(), 0);
            if (r <= 0)
                break;
            std::lock_guard lock(m_);
            BIO_write(s_.In, wire.data(), static_cast<int>(r));
        }
        // After an early end the result is cut to what arrived, so a caller notices a short stream
        // by comparing it with what it expected.
        out.resize(got);
        return out;
    }

    // How the stream ended, after everything before the end was read.
    enum class End { CloseNotify, BareEndOfStream, Broken };
    // Alternates between the session and the socket. SSL_read first drains what is buffered; its
    // error then tells whether the close_notify was reached, more wire bytes are needed, or the
    // session failed. The socket is asked in the second case alone, so an end of stream seen there
    // came with no close_notify before it.
    End ReadToEnd(std::vector<uint8_t>& data)
    {
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<uint8_t> wire(65536);
        uint8_t plain[4096];
        for (;;) {
            {
                std::lock_guard lock(m_);
                int r;
                while ((r = SSL_read(s_.Ssl.get(), plain, sizeof plain)) > 0)
                    data.insert(data.end(), plain, plain + r);
                // Has to follow the failed SSL_read directly, on the same thread and under the
                // same lock, as SSL_get_error judges that call by its return value and the
                // thread's error queue.
                const int error = SSL_get_error(s_.Ssl.get(), r);
                if (error == SSL_ERROR_ZERO_RETURN)
                    return End::CloseNotify;
                if (error != SSL_ERROR_WANT_READ)
                    return End::Broken;
            }
            const ssize_t r = recv(fd_, wire.data(), wire.size(), 0);
            if (r == 0)
                return End::BareEndOfStream;
            // A reset and the 10 s limit both end here, so a server that does not close at all
            // also reads as Broken.
            if (r < 0)
                return End::Broken;
            std::lock_guard lock(m_);
            BIO_write(s_.In, wire.data(), static_cast<int>(r));
        }
    }

    // Bytes that are no TLS record at all: the server's session fails on them.
    bool SendGarbage()
    {
        const uint8_t junk[] = {0x17, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5};
        // Goes straight to the socket, past this client's own session, which stays intact and can
        // still read how the server ends.
        return send(fd_, junk, sizeof junk, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof junk);
    }

private:
    MemSession s_;
    int fd_;
    // Guards the session and its two BIOs, which must not be used by two threads at once. The
    // socket calls are made without it.
    std::mutex m_;
};

// Shares one certificate across the suite and makes both contexts anew for each test, so a version
// limit set in one test does not reach the next. Connect joins the parts: a TCP pair, a finished
// hand-shake, a QelSocket on the server end and a TlsClient on the other.
class QelSocketTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        cert_ = std::make_unique<CertFiles>(MakeCert(*dir_, "tls.test"));
    }
    static void TearDownTestSuite()
    {
        // The certificate was made in the directory, so the directory is released last.
        cert_.reset();
        dir_.reset();
    }

    void SetUp() override
    {
        EnsureNet();
        serverCtx_.reset(SSL_CTX_new(TLS_server_method()));
        ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx_.get(), cert_->Cert.c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx_.get(), cert_->Key.c_str(), SSL_FILETYPE_PEM), 1);
        clientCtx_ = NewClientCtx();
    }

    // Replaces the whole client context, so it has to come before Connect; a session already made
    // keeps its old settings.
    void UseClientMaxVersion(LibSslApis::SSL_VERSIONS version) { clientCtx_ = NewClientCtx(version); }

    // A connected pair whose server end is a TLS QelSocket; `early` is sent
    // by the client right after the hand-shake, before the socket exists.
    std::pair<std::shared_ptr<QelSocket>, std::unique_ptr<TlsClient>> Connect(UniqueFd& clientFd,
                                                                           const std::string& early = {})
    {
        TcpPair pair = MakeTcpPair();
        MemSession server = NewMemSession(serverCtx_.get(), true);
        MemSession client = NewMemSession(clientCtx_.get(), false);
        // The sessions exchange the hand-shake through their memory BIOs, not through the TCP
        // pair, so the socket carries just what comes after it.
        EXPECT_TRUE(HandShake(client, server));
        if (!early.empty()) {
            SSL_write(client.Ssl.get(), early.data(), static_cast<int>(early.size()));
            // Puts the encrypted request straight into the server's input BIO, as if it had come
            // in the same read as the last hand-shake bytes. Nothing of it is in the socket, so no
            // readable event will announce it.
            Feed(server.In, Drain(client.Out));
        }
        // Taken before Wrap moves pair.server away, since the SslUnit needs the number too.
        const int fd = pair.server.Get();
        auto unit = std::make_unique<QelCommon::SslUnit>(fd, std::move(server.Ssl), server.In, server.Out);
        auto sock = Wrap(std::move(pair.server), std::move(unit));
        // TlsClient keeps the bare number, so the caller's UniqueFd owns the descriptor and has to
        // outlive the use of the client.
        clientFd = std::move(pair.client);
        return {sock, std::make_unique<TlsClient>(std::move(client), clientFd.Get())};
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<CertFiles> cert_;
    SslCtxPtr serverCtx_;
    SslCtxPtr clientCtx_;
};

}  // namespace

TEST_F(QelSocketTls, EchoOfEightMegabytesArrivesExact)
{
    UniqueFd clientFd;
    auto [sock, client] = Connect(clientFd);
    auto echo = std::make_shared<Echo>(sock);
    echo->Start();
    const auto data = Pattern(8 << 20, 5);
    bool sent = false;
    TlsClient* peer = client.get();  // clang 14 cannot capture a structured binding
    std::thread sender([&] { sent = peer->SendAll(data); });
    const auto back = client->ReadUpTo(data.size());
    // The join puts the sender's write to `sent` before the check below; without it the plain bool
    // would be a data race.
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(back == data) << "got " << back.size() << " bytes";
    // Half-closes the raw socket without a close_notify; the echo's read still has to end with -1,
    // as on a plain connection.
    shutdown(clientFd.Get(), SHUT_WR);
    ASSERT_TRUE(echo->Ends().WaitFor(1, 10s));
    EXPECT_EQ(echo->Ends().Snapshot()[0], -1);
}

TEST_F(QelSocketTls, DataThatCameWithTheHandShakeIsReadWithoutTheNetwork)
{
    UniqueFd clientFd;
    auto [sock, client] = Connect(clientFd, "GET / HTTP/1.1\r\n\r\n");
    std::vector<uint8_t> buf(100);
    std::promise<int> done;
    sock->RecvAsync(buf, 10, [&](int n) { done.set_value(n); });
    auto future = done.get_future();
    // With nothing in the socket, a read that waited for the network first would run towards its
    // 10 s limit and miss this bound of 5 s.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // The whole request: 14 characters of the request line and two CRLF pairs make 18.
    EXPECT_EQ(future.get(), 18);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 18), "GET / HTTP/1.1\r\n\r\n");
    sock->Close();
}

// The peer's last records and its close_notify in one network read: the
// plaintext is delivered, and the next read finds the connection ended in
// order.
TEST_F(QelSocketTls, LastBytesThatCameWithTheCloseAreDelivered)
{
    for (const auto version : {LibSslApis::SSL_VERSIONS::TLS1_2, LibSslApis::SSL_VERSIONS::TLS1_3}) {
        UseClientMaxVersion(version);
        UniqueFd clientFd;
        auto [sock, client] = Connect(clientFd);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
        ASSERT_TRUE(client->SendWithCloseNotify(answer));
        std::this_thread::sleep_for(50ms);  // both records wait in the socket
        std::vector<uint8_t> buf(4096);
        std::promise<int> first;
        sock->RecvAsync(buf, 10, [&](int n) { first.set_value(n); });
        auto firstResult = first.get_future();
        ASSERT_EQ(firstResult.wait_for(5s), std::future_status::ready);
        const int n = firstResult.get();
        ASSERT_EQ(n, static_cast<int>(answer.size())) << static_cast<int>(version);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), answer);
        // One read both delivers the plaintext and records the end, so the socket is already
        // marked as disconnected although n is positive. A caller that checked IsConnected before
        // using the data would lose the answer.
        EXPECT_FALSE(sock->IsConnected());
        EXPECT_TRUE(sock->PeerEndedOrderly());
        std::promise<int> second;
        sock->RecvAsync(buf, 10, [&](int r) { second.set_value(r); });
        auto secondResult = second.get_future();
        // The end is already known, so no network wait is left for this read and a bound of 1 s is
        // enough.
        ASSERT_EQ(secondResult.wait_for(1s), std::future_status::ready);
        EXPECT_EQ(secondResult.get(), -1);
        sock->Close();
    }
}

TEST_F(QelSocketTls, FileOfOneMegabyteArrivesExact)
{
    const auto content = Pattern((1 << 20) + 4321, 11);
    TempFile file(content);
    UniqueFd clientFd;
    auto [sock, client] = Connect(clientFd);
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    std::promise<bool> done;
    // The file is 1048576 + 4321 bytes long, so a range of 1 MiB from offset 4321 runs exactly to
    // its end.
    sock->SendFileAsync(head, file.Path(), 4321, 1 << 20, 10, [&](bool ok) { done.set_value(ok); });
    const auto got = client->ReadUpTo(header.size() + (1 << 20));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    std::vector<uint8_t> expected(head.begin(), head.end());
    expected.insert(expected.end(), content.begin() + 4321, content.end());
    EXPECT_TRUE(got == expected);
    sock->Close();
}

TEST_F(QelSocketTls, FileShorterThanTheRangeFailsAfterSendingWhatItHas)
{
    const auto content = Pattern(100000, 13);
    TempFile file(content);
    UniqueFd clientFd;
    auto [sock, client] = Connect(clientFd);
    std::promise<bool> done;
    sock->SendFileAsync({}, file.Path(), 0, 200000, 10, [&](bool ok) { done.set_value(ok); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get()) << "a short body must not keep the connection for the next response";
    // What the file did hold was sent before the failure was reported, so its 100000 bytes can
    // still be read afterwards.
    EXPECT_TRUE(client->ReadUpTo(content.size()) == content);
    sock->Close();
}

TEST_F(QelSocketTls, BlockingSendsAreRefused)
{
    UniqueFd clientFd;
    auto [sock, client] = Connect(clientFd);
    const uint8_t byte = 1;
    // The refusal is an exception and not a false return, so it cannot be taken for a transfer
    // that failed.
    EXPECT_THROW(sock->TcpBlockSend(std::span(&byte, 1), {}, 5), std::logic_error);
    sock->Close();
    // The second Close finds the session already released and has to cope with that.
    sock->Close();
    EXPECT_TRUE(sock->Ssl()->IsInvalid()) << "the session is released on close";
}

TEST_F(QelSocketTls, WriteThreads)
{
    UniqueFd clientFd;
    auto [sock, client] = Connect(clientFd);
    const auto caller = std::this_thread::get_id();

    // Every chunk went out at once: inline, on the caller's thread.
    const auto data = Pattern(100000, 17);
    std::thread::id ranOn;
    bool ok = false;
    // The results are read right after the call with no waiting, which works because the
    // completion is inline. A plain connection differs: its non-empty sends complete on the
    // general pool.
    sock->SendAsync(data, 10, [&](bool sent) {
        ok = sent;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(ranOn, caller);
    EXPECT_TRUE(client->ReadUpTo(data.size()) == data);

    // The file's end found before any chunk: the work-thread pool.
    TempFile file(Pattern(100));
    std::promise<std::pair<bool, bool>> done;
    // Offset 500 lies past the end of the 100-byte file, so the first file read yields nothing and
    // no chunk is encrypted.
    sock->SendFileAsync({}, file.Path(), 500, 100, 10, [&](bool sent) {
        done.set_value({sent, QelNetEngine::WorkThreadPool::IsPoolThread()});
    });
    auto [sent, onPool] = done.get_future().get();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(onPool);
    sock->Close();
}

// An orderly end by the server sends close_notify before the end of stream,
// so a client can tell it from a cut: after an answer, while the next
// request is awaited (the keep-alive wait), and after the client's own
// close_notify. A cut (the abortive close) and a session that failed end
// without one.
TEST_F(QelSocketTls, OrderlyClosesSendCloseNotifyAndCutsDoNot)
{
    enum class How { AfterAnswer, WhileWaitingForARequest, AfterTheClientsCloseNotify, Abortive, AfterATlsError };
    struct Case {
        How how;
        const char* name;
        bool closeNotify;
    };
    const Case cases[] = {
        {How::AfterAnswer, "after an answer", true},
        {How::WhileWaitingForARequest, "while a read waits", true},
        {How::AfterTheClientsCloseNotify, "after the client's close_notify", true},
        {How::Abortive, "abortive", false},
        {How::AfterATlsError, "after a TLS error", false},
    };
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    for (const auto version : {LibSslApis::SSL_VERSIONS::TLS1_2, LibSslApis::SSL_VERSIONS::TLS1_3}) {
        UseClientMaxVersion(version);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == LibSslApis::SSL_VERSIONS::TLS1_2 ? ", TLS 1.2" : ", TLS 1.3"));
            UniqueFd clientFd;
            auto [sock, client] = Connect(clientFd);
            std::vector<uint8_t> buf(4096);
            std::promise<int> read;
            // Taken up front because get_future may be called once per promise, and both the
            // switch and the final check use the result.
            auto readResult = read.get_future();
            // Brings the connection into the state named by the case; the close itself follows the
            // switch, so what the client sees depends on that state and on the kind of close.
            switch (c.how) {
            case How::AfterAnswer:
            case How::Abortive: {
                std::promise<bool> sent;
                sock->SendAsync(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), 10,
                                [&](bool ok) { sent.set_value(ok); });
                // Waiting for the send means the close follows a finished answer and not one still
                // in flight.
                ASSERT_TRUE(sent.get_future().get());
                break;
            }
            case How::WhileWaitingForARequest:
                sock->RecvAsync(buf, 10, [&](int n) { read.set_value(n); });
                break;
            case How::AfterTheClientsCloseNotify:
            case How::AfterATlsError:
                if (c.how == How::AfterTheClientsCloseNotify)
                    ASSERT_TRUE(client->SendWithCloseNotify("GET / HTTP/1.1\r\n\r\n"));
                else
                    ASSERT_TRUE(client->SendGarbage());
                sock->RecvAsync(buf, 10, [&](int n) { read.set_value(n); });
                // The read has to end first: through it the server meets the client's close_notify
                // or fails on the junk, and the close below depends on which it was.
                ASSERT_EQ(readResult.wait_for(10s), std::future_status::ready);
                break;
            }
            if (c.how == How::Abortive)
                sock->CloseAbortive();
            else
                sock->Close();
            std::vector<uint8_t> got;
            const auto end = client->ReadToEnd(got);
            if (c.closeNotify) {
                EXPECT_EQ(end, TlsClient::End::CloseNotify);
            } else {
                // A cut may reach the client as a bare end of stream or as a reset, so either is
                // accepted.
                EXPECT_NE(end, TlsClient::End::CloseNotify);
            }
            if (c.how == How::AfterAnswer) {
                // `got` holds what was decrypted before the alert, so the close_notify must not
                // overtake or cut the answer.
                EXPECT_EQ(std::string(got.begin(), got.end()), answer);
            }
            if (c.how == How::WhileWaitingForARequest) {
                // The close ends the waiting read; it must not outlive its promise.
                ASSERT_EQ(readResult.wait_for(10s), std::future_status::ready);
                // Both 0, a wait that was ended, and -1, a connection that was ended, fit here.
                EXPECT_LE(readResult.get(), 0);
            }
        }
    }
}
