// The intake driven through real loopback connections: a listener of the
// network engine whose accept callback is HttpdAcceptor::OnAcceptEvent,
// and raw client sockets. A stand-in route answers every request with a
// 404 whose body is the request's safe path, keeping the connection.
#include "unit/net/NetTestSupport.h"

#include "unit/httpd/ClockTicker.h"
#include "unit/httpd/intake/EchoRoute.h"

#include "httpd/base/TimeHelper.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/RequestsInFlight.h"
#include "httpd/intake/HttpdAcceptor.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/routing/RequestWorker.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

using namespace NetTest;
using namespace QelHttpd;

namespace {

struct Response {
    int Status = 0;
    std::string Head;
    std::string Body;
    bool Closes() const { return Head.find("Connection: close") != std::string::npos; }
};

std::string Numbered(int i)
{
    std::string path(1, '/');
    path += std::to_string(i);
    return path;
}

// Data means that bytes were added to pending_, Eof that the connection ended or was reset, and
// Timeout that the deadline passed first.
enum class Fill { Data, Eof, Timeout };

// A blocking client that keeps surplus bytes in pending_ between calls. One receive may bring
// several pipelined responses, and each Read cuts exactly one of them off the front.
class Client {
public:
    explicit Client(uint16_t port) : fd_(ConnectTo(port))
    {
        // Lets recv return after 100 ms of silence so that More can look at its deadline again;
        // without it a silent server would block the test for good. A wait can therefore overrun
        // its limit by about that much.
        timeval tv{0, 100000};
        setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void Send(std::string_view s)
    {
        size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the text, hence the loop. MSG_NOSIGNAL matters because
            // several tests write to a connection the server may already have closed, and SIGPIPE
            // would end the whole test program. An error just stops the sending; the test sees the
            // outcome when it reads.
            const ssize_t n = ::send(fd_.Get(), s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    }

    // One response; none when the connection ends or the time is up first.
    std::optional<Response> Read(std::chrono::milliseconds limit = 5s)
    {
        // One deadline covers the whole response, head and body, however many receives it takes.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                Response r;
                r.Head = pending_.substr(0, end + 4);
                // "HTTP/1.1 " is nine characters long, so the code starts at offset 9, and atoi
                // stops at the space after it.
                r.Status = std::atoi(r.Head.c_str() + 9);
                const size_t cl = r.Head.find("Content-Length: ");
                // An interim 100 has neither length nor body. Without this branch it would fall
                // through to the read-until-close path and swallow the final response as its body.
                if (r.Status == 100) {
                    pending_.erase(0, end + 4);
                    return r;
                }
                if (cl != std::string::npos) {
                    // 16 is the length of "Content-Length: "; stoul stops at the CR that ends the
                    // line.
                    const size_t len = std::stoul(r.Head.substr(cl + 16));
                    while (pending_.size() < end + 4 + len)
                        if (More(deadline) != Fill::Data)
                            return std::nullopt;
                    r.Body = pending_.substr(end + 4, len);
                    // Removes this response only; what follows it belongs to the next Read.
                    pending_.erase(0, end + 4 + len);
                    return r;
                }
                // No length: the body runs to the end of the connection.
                while (More(deadline) == Fill::Data) {
                }
                r.Body = pending_.substr(end + 4);
                pending_.clear();
                return r;
            }
            if (More(deadline) != Fill::Data)
                return std::nullopt;
        }
    }

    // The server ends the connection within limit, sending nothing more.
    bool ClosedSilently(std::chrono::milliseconds limit = 5s)
    {
        const auto deadline = Clock::now() + limit;
        Fill f;
        // Goes on reading after data has come, because the end of the connection is wanted too.
        // The bytes stay in pending_, so an unexpected answer makes the result false, and so does
        // an earlier one that was not taken with Read.
        while ((f = More(deadline)) == Fill::Data) {
        }
        return f == Fill::Eof && pending_.empty();
    }

    const std::string& Pending() const { return pending_; }

private:
    Fill More(Clock::time_point deadline)
    {
        char buf[65536];
        while (Clock::now() < deadline) {
            const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
            if (n > 0) {
                pending_.append(buf, static_cast<size_t>(n));
                return Fill::Data;
            }
            if (n == 0)
                return Fill::Eof;
            // A receive timeout or an interrupted call is no result, so the loop tries again until
            // the deadline.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Fill::Eof;  // a reset ends the connection too
        }
        return Fill::Timeout;
    }

    UniqueFd fd_;
    std::string pending_;
};

// Each test gets its own listener on a loopback port, with waits short enough to test. Limits,
// route, connection cap and stop flag are shared by the whole program, so a test that changes the
// cap or the flag must set it back itself, while SetUp sets the limits and route afresh.
class Intake : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureNet();
        RequestPreprocessor::Limits limits;
        limits.NextWaitSec = 2;
        limits.HeadDeadlineMsec = 3000;
        RequestPreprocessor::SetLimits(limits);
        RequestWorker::SetRoute(&EchoTest::EchoPathRoute);
        // The control loop keeps the cached clock fresh in the server.
        clock_ = StartClockTicker();
        UniqueFd listener = LoopbackListener();
        // The port is asked for while the descriptor is still owned here. Release then keeps the
        // UniqueFd from closing it at the end of SetUp, when the engine still listens on it.
        port_ = PortOf(listener.Get());
        listenFd_ = listener.Release();
        QelNetEngine::NetCore::AddListener_epoll(listenFd_, false, &HttpdAcceptor::OnAcceptEvent);
    }

    void TearDown() override
    {
        QelNetEngine::NetCore::RemoveListener(listenFd_);
        RequestWorker::SetRoute(nullptr);
    }

    // extra must consist of whole header lines, each with its CRLF, because the blank line follows
    // it directly.
    static std::string Get(std::string_view target, std::string_view extra = "")
    {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
    }

    uint16_t port_ = 0;
    int listenFd_ = -1;
    // The thread is asked to stop and joined when the fixture is destroyed, which is after
    // TearDown.
    std::jthread clock_;
};

TEST_F(Intake, PipelinedRequestsAreAnsweredInOrder)
{
    Client c(port_);
    // Seven requests go out together, so the server has to keep the bytes behind each head for the
    // next one. The answers show the path rules: the query and an absolute URL's scheme and host
    // are left out, %20 stays encoded, and "/p/./q/../r/" becomes "/p/r/".
    c.Send(Get("/a") + Get("/b?x=1") + "GET http://localhost/c HTTP/1.1\r\nHost: localhost\r\n\r\n" +
           "GET HTTP://[::1]:8080/d HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n" + Get("/File:Example.jpg") +
           Get("/x%20y.txt") + Get("/p/./q/../r/"));
    for (const char* want : {"/a", "/b", "/c", "/d", "/File:Example.jpg", "/x%20y.txt", "/p/r/"}) {
        const auto r = c.Read();
        ASSERT_TRUE(r) << want;
        EXPECT_EQ(r->Status, 404);
        EXPECT_EQ(r->Body, want);
        EXPECT_FALSE(r->Closes());
    }
    // Requests that come one at a time on the same connection.
    c.Send(Get("/later"));
    const auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "/later");
}

TEST_F(Intake, KeepAliveBudgetEndsAfter128Requests)
{
    Client c(port_);
    std::string all;
    for (int i = 0; i < 130; ++i)
        all += "GET " + Numbered(i) + " HTTP/1.1\r\n\r\n";
    c.Send(all);
    for (int i = 0; i < 128; ++i) {
        const auto r = c.Read();
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->Body, Numbered(i));
        // Counting from 0, the 128th answer has index 127 and is the one that announces the close.
        // The two requests behind it must get no answer, which ClosedSilently checks.
        EXPECT_EQ(r->Closes(), i == 127) << i;
    }
    EXPECT_TRUE(c.ClosedSilently());
}

TEST_F(Intake, HttpOneZeroClosesUnlessItAsksForKeepAlive)
{
    Client once(port_);
    once.Send("GET /a HTTP/1.0\r\n\r\n");
    const auto r = once.Read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Closes());
    EXPECT_TRUE(once.ClosedSilently());

    Client kept(port_);
    // The option is matched whatever its case. The second request can only be answered if the
    // first one kept the connection open.
    kept.Send("GET /a HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(kept.Read());
    const auto second = kept.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Body, "/b");
}

TEST_F(Intake, HeadSizeLimits)
{
    {  // The shortest head, 18 bytes.
        Client c(port_);
        c.Send("GET / HTTP/1.1\r\n\r\n");
        const auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Body, "/");
    }
    {  // Fewer bytes and silence: closed after the next wait, no answer.
        Client c(port_);
        c.Send("GET / HTTP/1.1\r\n");
        // With one CRLF, 16 bytes have come and no complete head. NextWaitSec is 2, so 6 s leaves
        // ample room for the close.
        EXPECT_TRUE(c.ClosedSilently(6s));
    }
    const std::string prefix = "GET /h HTTP/1.1\r\nX-Fill: ";
    for (const int size : {15872, 15873}) {
        Client c(port_);
        // The prefix has 25 bytes and the ending 4, so a head of 15872 bytes needs 15843 letters.
        // That size is the largest accepted; one byte more gets the 400.
        const std::string head = prefix + std::string(size_t(size) - prefix.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size_t(size));
        c.Send(head);
        const auto r = c.Read();
        ASSERT_TRUE(r) << size;
        if (size == 15872) {
            EXPECT_EQ(r->Status, 404);
        } else {
            EXPECT_EQ(r->Status, 400);
            EXPECT_NE(r->Body.find("The request data too long ..."), std::string::npos);
        }
    }
    for (const size_t line : {size_t(6144), size_t(6145)}) {
        Client c(port_);
        std::string first = "GET /";
        // "GET /" and " HTTP/1.1" take 14 bytes, so 6130 letters make a line of 6144. The CRLF is
        // not part of the count.
        first.append(line - 14, 'l').append(" HTTP/1.1");
        ASSERT_EQ(first.size(), line);
        c.Send(first + "\r\n\r\n");
        const auto r = c.Read();
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(r->Status, line == 6144 ? 404 : 400);
    }
}

TEST_F(Intake, HeadMustBeCompleteWithinItsDeadline)
{
    Client c(port_);
    c.Send("GET / HTTP/1.1\r\nX-Slow: ");
    // Each byte comes well within the per-receive wait; the head never ends.
    const auto start = Clock::now();
    std::optional<Response> answer;
    // A byte goes out roughly every half second, well within the 2 s wait, so only the 3 s
    // deadline for the whole head can end this. The 8 s bound keeps the test from hanging if no
    // answer comes.
    while (Clock::now() - start < 8s && !answer) {
        std::this_thread::sleep_for(400ms);
        c.Send("x");
        answer = c.Read(100ms);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 408);
    EXPECT_TRUE(c.ClosedSilently(2s));
    // The bound lies half a second under the deadline because start is taken only after the first
    // bytes were sent.
    EXPECT_GE(Clock::now() - start, 2500ms);
}

// The deadline grows by a second for each HeadBytesPerSecond bytes of the
// head, up to its maximum.
TEST_F(Intake, HeadDeadlineGrowsWithTheBytesReceived)
{
    // Starts from the fixture's limits, so the base deadline of 3000 ms stays as it is.
    auto limits = RequestPreprocessor::GetLimits();
    limits.HeadBytesPerSecond = 100;
    limits.HeadMaxMsec = 5000;
    RequestPreprocessor::SetLimits(limits);
    Client c(port_);
    c.Send("GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a'));  // 226 bytes: 3 s + 2 s
    const auto start = Clock::now();
    std::optional<Response> answer;
    while (Clock::now() - start < 10s && !answer) {
        std::this_thread::sleep_for(400ms);
        c.Send("x");
        answer = c.Read(100ms);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 408);
    // Well above the base of 3 s, so the added time must have been granted. The single bytes sent
    // in the loop are too few to reach 300, and the maximum of 5 s would hold in any case.
    EXPECT_GE(Clock::now() - start, 4500ms);
}

TEST_F(Intake, ContinueOnlyForHttpOneOne)
{
    Client c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const auto interim = c.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->Head, "HTTP/1.1 100 Continue\r\n\r\n");
    const auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(r->Body, "/up");

    Client old(port_);
    old.Send("POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // For HTTP/1.0 the first thing read must already be the 404, with no interim answer before it.
    const auto direct = old.Read();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->Status, 404);
}

TEST_F(Intake, UnreadBodyIsNeverReadAsTheNextRequest)
{
    // A complete request of 26 bytes, placed where a body is or just behind one. Were it parsed as
    // a head, the route would answer with "/smuggled".
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
    const std::string requests[] = {
        "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
        "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
        // The body has not fully arrived when the answer goes out.
        "POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + smuggled,
    };
    for (const auto& req : requests) {
        Client c(port_);
        c.Send(req);
        const auto r = c.Read();
        ASSERT_TRUE(r) << req;
        EXPECT_EQ(r->Body, "/p");
        EXPECT_TRUE(r->Closes()) << req;
        // Fails if a second answer arrives, which is how a body read as a request would show.
        EXPECT_TRUE(c.ClosedSilently()) << req;
    }
}

TEST_F(Intake, RefusedRequestsAreAnsweredAndClosed)
{
    // Broken framing, headers or characters get 400, and targets that are not allowed get 403.
    // "/a/%2e%2e/%2e%2e/x" decodes to "/a/../../x", which climbs one level above the root and so
    // counts among the latter.
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /a%00.txt HTTP/1.1\r\n\r\n", 400},
        {"GET /a%0d%0a HTTP/1.1\r\n\r\n", 400},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", 403},
        {"GET /a/%2e%2e/%2e%2e/x HTTP/1.1\r\n\r\n", 403},
        {"GET /a%3fb HTTP/1.1\r\n\r\n", 403},
        {"GET https://elsewhere/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
        {"GET / HTTP/2.0\r\n\r\n", 501},
        {"GET / HTTP/1.10\r\n\r\n", 505},
        {"XYZW / HTTP/1.1\r\n\r\n", 501},
    };
    for (const auto& c : cases) {
        Client client(port_);
        client.Send(c.request);
        const auto r = client.Read();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->Status, c.status) << c.request;
        EXPECT_TRUE(r->Closes()) << c.request;
        EXPECT_TRUE(client.ClosedSilently()) << c.request;
    }
}

TEST_F(Intake, OverTheConnectionCapTheAnswerIs503)
{
    ConnectionLimit::SetConnectionCap(0);
    Client c(port_);
    const auto r = c.Read();
    // Set back before the assertions, since a failing ASSERT leaves the test at once and a cap of
    // 0 would then turn away the connections of later tests. The client sends nothing: the 503
    // comes on connecting.
    ConnectionLimit::SetConnectionCap(100000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 503);
    EXPECT_TRUE(r->Closes());
    EXPECT_TRUE(c.ClosedSilently());
}

TEST_F(Intake, StoppingClosesAfterTheCurrentRequest)
{
    Client c(port_);
    c.Send(Get("/one") + Get("/two"));
    ConnectionLimit::Stopping.store(true);
    const auto r = c.Read();
    const bool closed = c.ClosedSilently();
    // Cleared before anything is asserted, so that a failure here does not leave the server
    // stopping for the tests that follow.
    ConnectionLimit::Stopping.store(false);
    // Whether /one was read before the flag went up is a race; after it no
    // second request is read.
    if (r) {
        EXPECT_EQ(r->Body, "/one");
    }
    EXPECT_TRUE(closed);
}

// A head that completes once the stop has begun is not routed: its
// connection closes without an answer. A kept-alive connection waiting for
// its next head holds no request in flight, so the stop does not wait for it.
TEST_F(Intake, HeadCompletingAfterTheStopBeganGetsNoAnswer)
{
    // Polls for up to 5 s (500 waits of 10 ms), because the client can hold the answer before the
    // server has finished counting the request out.
    const auto idle = [] {
        for (int i = 0; i < 500 && RequestsInFlight::Count() != 0; ++i)
            std::this_thread::sleep_for(10ms);
        return RequestsInFlight::Count() == 0;
    };
    Client c(port_);
    c.Send(Get("/one"));
    const auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "/one");
    // Once the answered request is out of flight, the connection reads on.
    ASSERT_TRUE(idle());
    ConnectionLimit::Stopping.store(true);
    c.Send(Get("/two"));
    const bool closed = c.ClosedSilently();
    ConnectionLimit::Stopping.store(false);
    EXPECT_TRUE(closed) << c.Pending();
    // The request that was not routed must not stay counted either, or a stop that waits for the
    // count would go on waiting.
    EXPECT_TRUE(idle());
}

}  // namespace
