// The request heads the bridge and the proxy send upstream, and how the
// body that came with a head is framed.
#include "unit/httpd/bridge/RequestMaker.h"

#include "common/QelNetAddress.h"
#include "common/UnixSocketApis.h"
#include "httpd/bridge/BridgeRequestHead.h"
#include "httpd/bridge/LocallyRequestHandler.h"
#include "httpd/bridge/ReproxyRequestHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace QelHttpd;
using namespace QelHttpd::Bridge;

namespace {

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

ClientEndpoints V4Client(bool tls = false)
{
    ClientEndpoints client;
    client.Remote = QelCommon::QelNetAddress(inet_addr("10.1.2.3"), 40000);
    client.Local = QelCommon::QelNetAddress(inet_addr("10.9.9.9"), 8080);
    client.Tls = tls;
    return client;
}

ClientEndpoints V6Client()
{
    std::array<uint16_t, 8> remote{htons(0x2001), htons(0xdb8), 0, 0, 0, 0, 0, htons(1)};
    std::array<uint16_t, 8> local{0, 0, 0, 0, 0, 0, 0, htons(1)};
    ClientEndpoints client;
    client.Remote = QelCommon::QelNetAddress(remote, 50000);
    client.Local = QelCommon::QelNetAddress(local, 443);
    client.Tls = true;
    return client;
}

bool Has(const std::string& head, const std::string& line) { return head.find(line + "\r\n") != std::string::npos; }

TEST(LocalRequestHead, AddedHeadersTable)
{
    struct Case {
        const char* what;
        const char* request;
        ClientEndpoints client;
        bool keepClient;
        std::vector<std::string> lines;    // present
        std::vector<std::string> missing;  // absent (name and colon)
    } const cases[] = {
        {"plain request", "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", V4Client(), true,
         {"GET /a?x=1 HTTP/1.1", "Host: h", "X-Forwarded-For: 10.1.2.3", "X-Original-For: 10.1.2.3:40000",
          "X-Original-Proto: http", "X-Local-Address: 10.9.9.9:8080"},
         {"Connection:"}},
        {"forwarded-for is extended, original-for replaced",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 1.1.1.1\r\nX-Original-For: 6.6.6.6:1\r\n\r\n", V4Client(), true,
         {"X-Forwarded-For: 1.1.1.1, 10.1.2.3", "X-Original-For: 10.1.2.3:40000"},
         {"X-Original-For: 6.6.6.6"}},
        {"IPv6 client over TLS", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", V6Client(), true,
         {"X-Original-For: [2001:db8:0:0:0:0:0:1]:50000", "X-Local-Address: [0:0:0:0:0:0:0:1]:443",
          "X-Original-Proto: https"},
         {}},
        {"client not kept", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", V4Client(), false, {"Connection: close"}, {}},
        {"upgrade keeps Origin and Host",
         "GET /ws HTTP/1.1\r\nHost: site.test\r\nOrigin: http://site.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         V4Client(), false, {"Host: site.test", "Origin: http://site.test", "Connection: Upgrade"}, {}},
    };
    for (const auto& c : cases) {
        RequestData request = MakeRequest(c.request);
        const std::string head = Text(Locally::RequestHandler::Build(request, c.client, c.keepClient));
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << c.what;
        for (const auto& line : c.lines)
            EXPECT_TRUE(Has(head, line)) << c.what << ": " << line << "\n" << head;
        for (const auto& part : c.missing)
            EXPECT_EQ(head.find(part), std::string::npos) << c.what << ": " << part << "\n" << head;
    }
}

ConnectedTarget Target(std::string host, int port, std::string path, std::string vpath, bool https = false,
                       bool hostFixed = false)
{
    ConnectedTarget t;
    t.Host = std::move(host);
    t.Port = port;
    t.Path = std::move(path);
    t.VirtualPath = std::move(vpath);
    t.Https = https;
    t.HostFixed = hostFixed;
    t.RequestHost = "site.test";
    return t;
}

TEST(ProxyRequestHead, HeadersTable)
{
    struct Case {
        const char* what;
        const char* request;
        ConnectedTarget target;
        ClientEndpoints client;
        std::vector<std::string> lines;
        std::vector<std::string> missing;
    } const cases[] = {
        {"host, forwarded host and path", "GET /api/users?x=1 HTTP/1.1\r\nHost: site.test\r\n\r\n",
         Target("backend", 8080, "/base", "/api"), V4Client(),
         {"GET /base/users?x=1 HTTP/1.1", "Host: backend:8080", "X-Forwarded-Host: site.test",
          "X-Forwarded-For: 10.1.2.3", "X-Original-Proto: http"},
         {}},
        {"https target names port 443", "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n", Target("b.test", 443, "/", "/", true),
         V4Client(), {"Host: b.test:443"}, {}},
        {"port 80 is not named", "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n", Target("b.test", 80, "/", "/"), V4Client(),
         {"Host: b.test"}, {}},
        {"hostfixed sends the client's host", "GET / HTTP/1.1\r\nHost: site.test:81\r\n\r\n",
         Target("b.test", 8080, "/", "/", false, true), V4Client(), {"Host: site.test:8080", "X-Forwarded-Host: site.test:81"},
         {}},
        {"own origin becomes the target's", "GET / HTTP/1.1\r\nHost: site.test\r\nOrigin: http://site.test\r\n\r\n",
         Target("b.test", 8080, "/", "/"), V4Client(), {"Origin: http://b.test:8080"}, {}},
        {"own origin over TLS to an https target on 443",
         "GET / HTTP/1.1\r\nHost: site.test\r\nOrigin: https://site.test\r\n\r\n", Target("b.test", 443, "/", "/", true),
         V4Client(true), {"Origin: https://b.test", "Host: b.test:443"}, {}},
        {"foreign origin passes unchanged", "GET / HTTP/1.1\r\nHost: site.test\r\nOrigin: http://evil.test\r\n\r\n",
         Target("b.test", 8080, "/", "/"), V4Client(), {"Origin: http://evil.test"}, {}},
        {"origin with the other scheme passes unchanged",
         "GET / HTTP/1.1\r\nHost: site.test\r\nOrigin: https://site.test\r\n\r\n", Target("b.test", 8080, "/", "/"),
         V4Client(), {"Origin: https://site.test"}, {}},
        {"referer on the client's host", "GET / HTTP/1.1\r\nHost: site.test\r\nReferer: http://site.test/p?q\r\n\r\n",
         Target("b.test", 8080, "/", "/"), V4Client(), {"Referer: http://b.test:8080/p?q"}, {}},
        {"referer elsewhere stays", "GET / HTTP/1.1\r\nHost: site.test\r\nReferer: http://other.test/p\r\n\r\n",
         Target("b.test", 8080, "/", "/"), V4Client(), {"Referer: http://other.test/p"}, {}},
        {"upgrade keeps its connection header",
         "GET /ws HTTP/1.1\r\nHost: site.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         Target("b.test", 8080, "/", "/"), V4Client(), {"Connection: Upgrade", "Upgrade: websocket"}, {}},
    };
    for (const auto& c : cases) {
        RequestData request = MakeRequest(c.request);
        Reproxy::RequestHandler handler(c.target);
        const std::string head = Text(handler.Build(request, c.client, true));
        for (const auto& line : c.lines)
            EXPECT_TRUE(Has(head, line)) << c.what << ": " << line << "\n" << head;
        for (const auto& part : c.missing)
            EXPECT_EQ(head.find(part), std::string::npos) << c.what << ": " << part << "\n" << head;
    }
}

TEST(ProxyRequestHead, PathsTable)
{
    struct Case {
        const char* what;
        const char* line;
        const char* vpath;
        const char* tpath;
        const char* expected;
    } const cases[] = {
        {"equal paths keep the line as received", "GET /api/%7e//x?a=%20 HTTP/1.1", "/api", "/api",
         "GET /api/%7e//x?a=%20 HTTP/1.1"},
        {"prefix replaced", "GET /api/users?x=1 HTTP/1.1", "/api", "/base", "GET /base/users?x=1 HTTP/1.1"},
        {"the virtual path itself", "GET /api HTTP/1.1", "/api", "/base", "GET /base HTTP/1.1"},
        {"target root", "GET /api/login HTTP/1.1", "/api", "/", "GET /login HTTP/1.1"},
        {"target root, virtual path itself", "GET /api/ HTTP/1.1", "/api", "/", "GET / HTTP/1.1"},
        {"virtual root", "GET /x/y HTTP/1.1", "/", "/base", "GET /base/x/y HTTP/1.1"},
        {"percent stays one escape", "GET /api/100%25?q=%25 HTTP/1.1", "/api", "/b", "GET /b/100%25?q=%25 HTTP/1.1"},
        {"UTF-8 bytes stay as sent", "GET /api/caf\xc3\xa9 HTTP/1.1", "/api", "/b", "GET /b/caf\xc3\xa9 HTTP/1.1"},
        {"encoded UTF-8 as the intake normalised it", "GET /api/caf%C3%A9 HTTP/1.1", "/api", "/b",
         "GET /b/caf%c3%a9 HTTP/1.1"},
        {"double slashes are the normalised path", "GET /api//x//y HTTP/1.1", "/api", "/b", "GET /b/x/y HTTP/1.1"},
        {"query bytes as received", "GET /api/s?q=a&amp;b HTTP/1.1", "/api", "/b", "GET /b/s?q=a&amp;b HTTP/1.1"},
        {"dot segments resolved", "GET /api/x/../y HTTP/1.1", "/api", "/b", "GET /b/y HTTP/1.1"},
        {"HTTP/1.0 stays", "POST /api/p HTTP/1.0", "/api", "/b", "POST /b/p HTTP/1.0"},
    };
    for (const auto& c : cases) {
        RequestData request = MakeRequest(std::string(c.line) + "\r\nHost: site.test\r\n\r\n");
        Reproxy::RequestHandler handler(Target("b", 80, c.tpath, c.vpath));
        EXPECT_EQ(Text(handler.CreateFirstLine(request)), std::string(c.expected) + "\r\n") << c.what;
    }
}

TEST(ProxyRequestHead, RewrittenLineIsTheSource)
{
    RequestData request = MakeRequest("GET /old HTTP/1.1\r\nHost: site.test\r\n\r\n");
    const std::string rewritten = "GET /api/new?z=1 HTTP/1.1\r\n";
    request.RewrittenFirstLine.emplace(rewritten.begin(), rewritten.end());
    Reproxy::RequestHandler same(Target("b", 80, "/api", "/api"));
    EXPECT_EQ(Text(same.CreateFirstLine(request)), rewritten);
    request.MappedPath = "/api/new";
    const std::string query = "z=1";
    request.QueryBytes.emplace(query.begin(), query.end());
    Reproxy::RequestHandler moved(Target("b", 80, "/t", "/api"));
    EXPECT_EQ(Text(moved.CreateFirstLine(request)), "GET /t/new?z=1 HTTP/1.1\r\n");
}

TEST(RequestBody, FramingTable)
{
    using Kind = RequestBodyPlan::Kind;
    struct Case {
        const char* what;
        const char* buffered;  // head, then whatever came with it
        Kind framing;
        size_t inBuffer;
        int64_t remaining;
        bool chunkedDone;
    } const cases[] = {
        {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", Kind::Length, 0, 0, false},
        {"pipelined bytes are no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n", Kind::Length, 0, 0,
         false},
        {"whole body with the head", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", Kind::Length, 4, 0, false},
        {"body and the next request", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n", Kind::Length,
         2, 0, false},
        {"part of the body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", Kind::Length, 3, 7, false},
        {"chunked, end with the head",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET", Kind::Chunked, 13, 0, true},
        {"chunked, more to come", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", Kind::Chunked, 5, 0,
         false},
        {"chunked, malformed", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Kind::BadChunked, 0, 0,
         false},
        {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Kind::Unsupported, 0, 0,
         false},
    };
    for (const auto& c : cases) {
        const std::string text = c.buffered;
        RequestData request = MakeRequest(text);
        const auto plan = RequestBodyPlan::Of(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), request);
        EXPECT_EQ(plan.Framing, c.framing) << c.what;
        EXPECT_EQ(plan.InBuffer, c.inBuffer) << c.what;
        EXPECT_EQ(plan.Remaining, c.remaining) << c.what;
        EXPECT_EQ(plan.ChunkedDone, c.chunkedDone) << c.what;
    }
}

}  // namespace
