// The router driven through real loopback connections: sites from
// temporary site files in the host pool, one request per connection, and
// the answer of each routing step checked in order.
#include "unit/net/NetTestSupport.h"

#include "unit/httpd/LoopbackServer.h"
#include "unit/httpd/SiteFixture.h"

#include "httpd/base/TimeHelper.h"
#include "httpd/intake/HttpdAcceptor.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/routing/RequestWorker.h"
#include "httpd/sites/HttpdHostPool.h"

#include <filesystem>
#include <string>
#include <thread>

using namespace NetTest;
using namespace QelHttpd;

namespace {

// Sends one request and reads until the server closes (bounded in time).
std::string Exchange(uint16_t port, std::string_view request)
{
    // The request goes out whole before any reading starts, and the answer is collected until the
    // server closes, an error occurs or five seconds pass. Whatever arrived by then is returned,
    // possibly an empty string.
    UniqueFd fd = ConnectTo(port);
    timeval tv{0, 100000};
    // A receive gives up after 100 ms, so the loop below gets to look at its deadline even when
    // the server stays silent.
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < request.size()) {
        // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE that would end the test
        // program.
        const ssize_t n = ::send(fd.Get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered and closed early,
        // and that answer is still read.
        if (n <= 0)
            break;
        off += size_t(n);
    }
    std::string got;
    char buf[16384];
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        // Zero means the server closed, which is the normal end. A timeout or an interrupted call
        // is tried again; other errors stop the loop.
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n > 0)
            got.append(buf, size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    return got;
}

// "HTTP/1.1 " is nine characters long, so the code starts at offset 9: "HTTP/1.1 404 Not Found"
// gives 404. An answer too short to hold a code gives 0, which no row expects.
int StatusOf(const std::string& response) { return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0; }

// Every test gets its own directory and server, and SetUp registers the sites before the first
// request is sent.
class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_.Dir() + "sub");
        std::filesystem::create_directories(dir_.Dir() + "private");
        std::filesystem::create_directories(dir_.Dir() + "loc");
        dir_.Write("a.txt", "hello");
        dir_.Write("sub/index.html", "<p>sub</p>");
        dir_.Write("private/x.txt", "secret");
        dir_.Write("loc/a.txt", "local a");
        // Each site file names the port this server really listens on, since sites are chosen by
        // port as well as by host name.
        const std::string port = "port=" + std::to_string(server_.port) + "\n";
        // The rules are laid out so that each step has a request that triggers it. The second
        // rewrite maps "/bad/passwd" to "/../etc/passwd", a path that must be refused after
        // rewriting, and the proxy rule points at a loopback port where no server is expected.
        HttpdHostPool::AddHost(MakeSite(dir_, "main",
                                        port + "host=main.local, a.com\ndenydirs=private\n"
                                               "rewrite=^/old$ /a.txt\nrewrite=^/bad(.*) /../etc$1\n"
                                               "host.redirect=a.com b.com\nproxy=/api/ http://127.0.0.1:9/"));
        HttpdHostPool::AddHost(
            MakeSite(dir_, "vroot", port + "host=v.local\nroot=/app " + dir_.Dir() + "\nnofile=/app/a.txt"));
        HttpdHostPool::AddHost(MakeSite(dir_, "denied", port + "host=deny.local\ndenyfrom=127.0.0.0/8"));
        // The host entry "localhost" stands for the address 127.0.0.1.
        HttpdHostPool::AddHost(MakeSite(dir_, "local", port + "host=localhost\nroot=" + dir_.Dir() + "loc"));
    }

    // "Connection: close" is needed because Exchange reads until the server closes; a connection
    // kept open would cost the full five seconds. Lines in extra must bring their own CRLF, as the
    // blank line ending the head follows directly.
    std::string Ask(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view extra = "")
    {
        return Exchange(server_.port, std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " +
                                          std::string(host) + "\r\nConnection: close\r\n" + std::string(extra) +
                                          "\r\n");
    }

    // Members are destroyed in reverse order, so the server goes away before the directory its
    // sites serve from.
    TempDir dir_;
    LoopbackServer server_;
};

// Several rows would satisfy two steps, and the status shows which came first. A bad range for an
// unknown host gives 416, not 404, and a suspicious query under "/api/" gives 403, not the 502 of
// an unreachable target.
TEST_F(Routing, EachStepAnswersInOrder)
{
    struct Case {
        const char* what;
        const char* method;
        const char* target;
        const char* host;
        const char* extra;
        int status;
        // For the "bytes=-2" row this is the last two bytes of "hello", "lo". For HEAD it is the
        // length line, as the five bytes themselves are not sent.
        const char* contains;  // in the head or body; "" for none
    } const cases[] = {
        {"range without bytes= form", "GET", "/a.txt", "main.local", "Range: 5-9\r\n", 416, ""},
        {"two ranges", "GET", "/a.txt", "main.local", "Range: bytes=0-1,3-4\r\n", 416, ""},
        {"range check before the site", "GET", "/a.txt", "nosuch.example", "Range: bytes=1\r\n", 416, ""},
        {"open range passes the check", "GET", "/a.txt", "main.local", "Range: bytes=-2\r\n", 206, "lo"},
        {"unknown host", "GET", "/a.txt", "nosuch.example", "", 404, "under construction"},
        {"the entry localhost matches the host 127.0.0.1", "GET", "/a.txt", "127.0.0.1", "", 200, "local a"},
        {"and not the host name localhost", "GET", "/a.txt", "localhost", "", 404, "under construction"},
        {"host redirect", "GET", "/a.txt", "a.com", "", 301, "Location: "},
        {"virtual root without slash", "GET", "/app?q=1", "v.local", "", 302, "Location: /app/?q=1"},
        {"no-file route serves the file under the root", "GET", "/app/nothing", "v.local", "", 200, "hello"},
        {"address deny", "GET", "/a.txt", "deny.local", "", 403, ""},
        {"rewrite to a static file", "GET", "/old", "main.local", "", 200, "hello"},
        {"rewrite to an unsafe path", "GET", "/bad/passwd", "main.local", "", 403, ""},
        {"denied path", "GET", "/private/x.txt", "main.local", "", 403, ""},
        {"status page", "GET", "/INFO", "main.local", "", 200, "Welcome"},
        {"directory without slash", "GET", "/sub?x=2", "main.local", "", 302, "Location: /sub/?x=2"},
        {"attack signature", "GET", "/x.aspx?x=1+union+select+1", "main.local", "", 403, ""},
        {"static file", "GET", "/a.txt", "main.local", "", 200, "hello"},
        {"reverse proxy with no target reached", "GET", "/api/a.txt", "main.local", "", 502, "502 BAD GATEWAY."},
        {"reverse proxy checks the query first", "GET", "/api/x?id=1+union+select+1", "main.local", "", 403, ""},
        {"favicon without a file", "GET", "/favicon.ico", "main.local", "", 404, "/favicon.ico"},
        {"HEAD takes the static step", "HEAD", "/a.txt", "main.local", "", 200, "Content-Length: 5"},
        {"POST goes to the bridge", "POST", "/a.txt", "main.local", "Content-Length: 0\r\n", 502, ""},
        {"missing file goes to the bridge", "GET", "/missing.txt", "main.local", "", 502, ""},
        {"Favicon in other case is not the favicon case", "GET", "/Favicon.ico", "main.local", "", 502, ""},
    };
    for (const auto& c : cases) {
        const std::string got = Ask(c.method, c.target, c.host, c.extra);
        EXPECT_EQ(StatusOf(got), c.status) << c.what << "\n" << got;
        // Searching for an empty string succeeds at position 0, so rows without a text pass this
        // check even when the answer is empty; the status check covers them.
        EXPECT_NE(got.find(c.contains), std::string::npos) << c.what << "\n" << got;
        // Redirects and errors have to announce the close in their head. The rows answered with
        // 200 or 206 are not held to that.
        if (c.status != 200 && c.status != 206) {
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what;
        }
    }
}

// The line is put together from the request's separate fields, not from the bytes received, and
// ends in CRLF.
TEST(RoutingLines, RewrittenRequestLine)
{
    RequestData request;
    request.Method = "GET";
    request.Path = "/show.php";
    request.Protocol = "HTTP/1.1";
    // With no query set there must be no "?" after the path.
    auto line = RequestWorker::RejoinFirstLine(request);
    EXPECT_EQ(std::string(line.begin(), line.end()), "GET /show.php HTTP/1.1\r\n");
    request.QueryString = "id=42";
    line = RequestWorker::RejoinFirstLine(request);
    EXPECT_EQ(std::string(line.begin(), line.end()), "GET /show.php?id=42 HTTP/1.1\r\n");
}

}  // namespace
