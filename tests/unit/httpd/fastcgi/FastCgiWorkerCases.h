// The FastCGI worker end to end inside one process: a site whose ".php"
// files go to a fake responder on a unix socket, real loopback clients
// through the intake and the router. Covers the request's records, the
// relayed answer on a kept-alive connection, a body that arrives in pieces
// with a pipelined request behind it, a responder that breaks off before
// the head (502) and after it, and the silence limit (lowered) before and
// after the head. Included by one test
// program per engine mode (a pool of callback workers, or event loops).
#pragma once

#include "unit/httpd/LoopbackServer.h"
#include "unit/httpd/SiteFixture.h"
#include "unit/httpd/fastcgi/FakeResponder.h"

#include "httpd/fastcgi/FastCgiConnector.h"

#include <string>
#include <thread>

using namespace NetTest;
using namespace QelHttpd;
using namespace FcgiTest;

namespace FcgiTest {

// Drives the server over real loopback connections while a scripted responder answers from the
// other side. The fixture registers a site on the server's port whose php files go to a socket in
// the temporary directory, but it starts no responder: a test that wants one creates it on
// Socket() before sending. Client gathers all received bytes in one string, and the tests compare
// that raw HTTP text, including the chunk framing. What reached the responder is checked
// afterwards from its recorder, once WaitFor has seen enough finished requests.
class Client {
public:
    explicit Client(uint16_t port) : fd_(ConnectTo(port))
    {
        // recv gives up after 50 ms, so ReadUntil gets back to its deadline and predicate even
        // when the server sends nothing.
        timeval tv{0, 50000};
        setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Send(std::string_view s) { WriteAll(fd_.Get(), s); }
    // Reads until `done` holds for what arrived, the server closes, or the
    // time is up; true when the server closed.
    template <class Done>
    bool ReadUntil(Done done, std::chrono::milliseconds limit = 10s)
    {
        // The predicate is tried before each read, on everything gathered since data was last
        // cleared. False means either that it held or that the time ran out, so callers still have
        // to check data.
        const auto deadline = Clock::now() + limit;
        char buf[65536];
        while (Clock::now() < deadline && !done(data)) {
            const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
            if (n > 0)
                data.append(buf, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return true;
        }
        return false;
    }
    bool ReadToClose(std::chrono::milliseconds limit = 10s)
    {
        // The predicate never holds, so here false can only mean that the time ran out.
        return ReadUntil([](const std::string&) { return false; }, limit);
    }
    std::string data;

private:
    UniqueFd fd_;
};

// The CRLF before the 0 closes the previous chunk, or the head when the body is empty. It keeps a
// chunk size that merely ends in 0, such as 10, from matching.
inline bool EndsChunked(const std::string& d) { return d.ends_with("\r\n0\r\n\r\n"); }

class FastCgiLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.Write("a.php", "<?php");
        HttpdHostPool::AddHost(MakeSite(dir_, "fcgi",
                                        "port=" + std::to_string(server_.port) +
                                            "\nhost=f.test\nfastcgi = php|socket:" + Socket()));
        port_ = server_.port;
    }
    // The limits are set through a static call and would outlast the test that lowered them, so
    // the defaults go back after every test.
    void TearDown() override { FastCgi::FastCgiConnector::SetLimits({}); }
    // The server's configuration and each FakeResponder take the path from here; the two have to
    // agree for a connection to come about.
    std::string Socket() const { return dir_.Dir() + "r.sock"; }

    TempDir dir_;
    LoopbackServer server_;
    uint16_t port_ = 0;
};

}  // namespace FcgiTest

TEST_F(FastCgiLoop, RecordsOutAndAnswerBackOnAKeptConnection)
{
    // The record with id + 1 has to be dropped: its 500 status must not reach the client. The head
    // and the first body bytes share one record, so the relay has to split it after the blank line
    // and skip the 255 padding bytes.
    FakeResponder responder(Socket(), [](int fd, RequestSeen& seen) {
        // A record of another request first, and padding of 255 bytes.
        WriteAll(fd, Stdout(uint16_t(seen.id + 1), "Status: 500 Not mine\r\n\r\n") +
                         RecordBytes(6, seen.id, "Status: 404 Nope\r\nX-A: b\r\n\r\nbo", 255) +
                         Stdout(seen.id, "dy") + EndRequest(seen.id));
    });
    Client client(port_);
    // The second round uses the same client connection, which proves that the first answer left it
    // usable.
    for (int round = 0; round < 2; ++round) {
        client.data.clear();
        client.Send("GET /a.php?q=1 HTTP/1.1\r\nHost: f.test\r\n\r\n");
        EXPECT_FALSE(client.ReadUntil(EndsChunked)) << "round " << round << ": the connection stays";
        EXPECT_TRUE(client.data.starts_with("HTTP/1.1 404 Nope\r\n")) << client.data;
        EXPECT_NE(client.data.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << client.data;
        EXPECT_NE(client.data.find("\r\nX-A: b\r\n"), std::string::npos) << client.data;
        // Each STDOUT record's body bytes arrive as a chunk of their own: "bo" left over from the
        // head's record, then "dy".
        EXPECT_TRUE(client.data.ends_with("\r\n\r\n2\r\nbo\r\n2\r\ndy\r\n0\r\n\r\n")) << client.data;
    }
    ASSERT_TRUE(responder.requests.WaitFor(2, 5s));
    const RequestSeen seen = responder.requests.Snapshot()[0];
    // At the least BEGIN_REQUEST, one PARAMS record with content, the empty PARAMS that ends them,
    // and the empty STDIN.
    ASSERT_GE(seen.records.size(), 4u);
    EXPECT_EQ(seen.records[0].type, 1);
    // Role 1 (responder) in two bytes, then flags 0, which asks the application to close the
    // connection after the request. The explicit length is needed because the text holds NUL
    // bytes.
    EXPECT_EQ(seen.records[0].content, std::string("\0\1\0\0\0\0\0\0", 8));
    EXPECT_EQ(seen.records[1].type, 4);
    EXPECT_EQ(seen.records[2].type, 4);
    EXPECT_TRUE(seen.records[2].content.empty());
    EXPECT_TRUE(seen.inputEnded) << "a GET ends its input too";
    EXPECT_TRUE(seen.input.empty());
    EXPECT_EQ(seen.params.at("QUERY_STRING"), "q=1");
    EXPECT_EQ(seen.params.at("SCRIPT_FILENAME"), dir_.Dir() + "a.php");
    EXPECT_EQ(seen.params.at("SERVER_NAME"), "f.test");
    EXPECT_EQ(seen.params.count("CONTENT_LENGTH"), 0u);
}

TEST_F(FastCgiLoop, BodyInPiecesThenAPipelinedRequest)
{
    FakeResponder responder(Socket(), [](int fd, RequestSeen& seen) {
        // Declares the size of the whole input but sends at most its first 10 bytes, so the answer
        // is short on purpose.
        WriteAll(fd, Stdout(seen.id, "Content-Length: " + std::to_string(seen.input.size()) + "\r\n\r\n") +
                         Stdout(seen.id, seen.input.empty() ? std::string("-") : seen.input.substr(0, 10)) +
                         EndRequest(seen.id));
    });
    // A running alphabet instead of one repeated letter, so that a lost, doubled or swapped piece
    // shows when the input is compared.
    std::string body(40000, 'b');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    Client client(port_);
    client.Send("POST /a.php HTTP/1.1\r\nHost: f.test\r\nContent-Length: 40000\r\n\r\n" + body.substr(0, 1000));
    // The pause lets the head and the first 1000 bytes arrive alone. The other 39000 then come in
    // one send with the next request, so the server has to stop exactly at the declared length.
    std::this_thread::sleep_for(100ms);
    client.Send(body.substr(1000) + "GET /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n");
    // The first answer declares 40000 bytes and sends 10: it closes short,
    // so the pipelined request is never read.
    EXPECT_TRUE(client.ReadToClose());
    EXPECT_TRUE(client.data.starts_with("HTTP/1.1 200 OK\r\n")) << client.data;
    EXPECT_NE(client.data.find("\r\nContent-Length: 40000\r\n"), std::string::npos);
    EXPECT_TRUE(client.data.ends_with("\r\n\r\nabcdefghij")) << client.data;
    ASSERT_TRUE(responder.requests.WaitFor(1, 5s));
    const RequestSeen seen = responder.requests.Snapshot()[0];
    EXPECT_EQ(seen.input, body);
    EXPECT_TRUE(seen.inputEnded);
    EXPECT_EQ(seen.params.at("CONTENT_LENGTH"), "40000");
    EXPECT_EQ(seen.params.at("REQUEST_METHOD"), "POST");
}

TEST_F(FastCgiLoop, WholeBodyWithTheHeadAndANextRequest)
{
    FakeResponder responder(Socket(), [](int fd, RequestSeen& seen) {
        // The "<" gives each answer a non-empty body: 6 bytes for "hello", 1 for the GET. An
        // answer ending right after "<" is therefore the second one.
        WriteAll(fd, Stdout(seen.id, "Content-Length: " + std::to_string(seen.input.size() + 1) + "\r\n\r\n<" +
                                         seen.input) +
                         EndRequest(seen.id));
    });
    Client client(port_);
    client.Send("POST /a.php HTTP/1.1\r\nHost: f.test\r\nContent-Length: 5\r\n\r\nhello"
                "GET /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n");
    EXPECT_FALSE(client.ReadUntil([](const std::string& d) { return d.ends_with("\r\n\r\n<"); }));
    EXPECT_EQ(client.data.find("HTTP/1.1 200 OK"), 0u);
    EXPECT_NE(client.data.find("\r\n\r\n<hello"), std::string::npos) << client.data;
    ASSERT_TRUE(responder.requests.WaitFor(2, 5s));
    const auto seen = responder.requests.Snapshot();
    EXPECT_EQ(seen[0].input, "hello");
    EXPECT_TRUE(seen[1].input.empty());
    EXPECT_EQ(seen[1].params.at("REQUEST_METHOD"), "GET");
}

TEST_F(FastCgiLoop, ResponderBreaksOffMidBody)
{
    FakeResponder responder(Socket(), [](int fd, RequestSeen& seen) {
        // No END_REQUEST follows; the responder closes the connection when the script returns.
        WriteAll(fd, Stdout(seen.id, "X: y\r\n\r\nfirst"));
        std::this_thread::sleep_for(50ms);
    });
    Client client(port_);
    client.Send("GET /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n");
    EXPECT_TRUE(client.ReadToClose());
    // The head is already out by then, so the client can learn of the break only from the missing
    // last chunk and the close.
    EXPECT_TRUE(client.data.ends_with("\r\n\r\n5\r\nfirst\r\n")) << "no closing chunk: " << client.data;
}

TEST_F(FastCgiLoop, ResponderEndsBeforeTheHead)
{
    // In none of these cases has a complete head come, as even "X: y" lacks its blank line, so the
    // server is still free to answer 502.
    struct Case {
        const char* what;
        uint8_t type;  // of the one record before the close; 0: none
        const char* content;
    } const cases[] = {
        {"nothing at all", 0, ""},
        {"STDERR only", 7, "dying"},
        {"part of a head", 6, "X: y\r\n"},
    };
    for (const auto& c : cases) {
        // Capturing c by reference works because the responder's destructor joins its thread
        // before the loop moves to the next case.
        FakeResponder responder(Socket(), [&c](int fd, RequestSeen& seen) {
            if (c.type != 0)
                WriteAll(fd, RecordBytes(c.type, seen.id, c.content));
            std::this_thread::sleep_for(50ms);
        });
        Client client(port_);
        client.Send("GET /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n");
        EXPECT_TRUE(client.ReadToClose()) << c.what;
        EXPECT_TRUE(client.data.starts_with("HTTP/1.1 502 ")) << c.what << "\n" << client.data;
        EXPECT_NE(client.data.find("Connection: close\r\n"), std::string::npos) << c.what;
    }
}

TEST_F(FastCgiLoop, SilenceLimit)
{
    // Has to come before the requests, which are meant to run into the lowered limits.
    FastCgi::FastCgiConnector::SetLimits({2, 1});
    struct Case {
        const char* what;
        const char* output;  // before the silence
        const char* starts;
        const char* ends;
    } const cases[] = {
        {"silent from the start: 504", "", "HTTP/1.1 504 ", "Connection: close\r\n\r\n"},
        {"silent after the head: closed, no closing chunk", "X: y\r\n\r\npart", "HTTP/1.1 200 OK",
         "\r\n\r\n4\r\npart\r\n"},
    };
    for (const auto& c : cases) {
        FakeResponder responder(Socket(), [&c](int fd, RequestSeen& seen) {
            if (*c.output)
                WriteAll(fd, Stdout(seen.id, c.output));
            // Keeps the connection open and silent, so it is the server that has to give up first.
            // The abort is noted in seen, which is recorded only when this returns.
            AbortFollows(fd, seen, 8s);
        });
        Client client(port_);
        client.Send("GET /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n");
        EXPECT_TRUE(client.ReadToClose(8s)) << c.what;
        EXPECT_TRUE(client.data.starts_with(c.starts)) << c.what << "\n" << client.data;
        EXPECT_TRUE(client.data.ends_with(c.ends)) << c.what << "\n" << client.data;
        // Waits longer than the script's own 8 s, so a missing abort fails on the flag below and
        // not on an absent request.
        ASSERT_TRUE(responder.requests.WaitFor(1, 10s)) << c.what;
        EXPECT_TRUE(responder.requests.Snapshot()[0].aborted) << c.what << ": the responder is told to stop";
    }
}

TEST_F(FastCgiLoop, NoResponderAndAChunkedBody)
{
    // Nothing listens in the chunked case either, so a 501 instead of a 502 shows that the form of
    // the body decides the answer there.
    struct Case {
        const char* what;
        const char* request;
        const char* starts;
    } const cases[] = {
        {"nothing listens: 502", "GET /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n", "HTTP/1.1 502 "},
        {"a body in Transfer-Encoding: 501",
         "POST /a.php HTTP/1.1\r\nHost: f.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 501 "},
        {"HEAD gets the 502 head only", "HEAD /a.php HTTP/1.1\r\nHost: f.test\r\n\r\n", "HTTP/1.1 502 "},
    };
    for (const auto& c : cases) {
        Client client(port_);
        client.Send(c.request);
        EXPECT_TRUE(client.ReadToClose()) << c.what;
        EXPECT_TRUE(client.data.starts_with(c.starts)) << c.what << "\n" << client.data;
        EXPECT_NE(client.data.find("Connection: close"), std::string::npos) << c.what;
        if (std::string_view(c.request).starts_with("HEAD")) {
            // Data that ends with the blank line means no body followed the head.
            EXPECT_TRUE(client.data.ends_with("\r\n\r\n")) << c.what << "\n" << client.data;
        }
    }
}
