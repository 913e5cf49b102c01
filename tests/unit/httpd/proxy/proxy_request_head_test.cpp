// The request head the proxy sends to its target: added headers, the
// request line under the target path, and a rewritten line as its source.
#include "unit/httpd/RequestHeadText.h"
#include "unit/httpd/RequestMaker.h"
#include "unit/httpd/proxy/ProxyTarget.h"

#include "httpd/proxy/ReproxyRequestHandler.h"

#include <gtest/gtest.h>

using namespace QelHttpd;
using namespace QelHttpd::Bridge;
using QelHttpd::Bridge::Testing::Target;

namespace {

// Each row is parsed into a request, sent through a handler made for the row's target, and the
// resulting head is searched as text. A row therefore fixes only the lines it names; extra headers
// in the head do not fail it.
TEST(ProxyRequestHead, HeadersTable)
{
    struct Case {
        const char* what;
        const char* request;
        // Target takes host, port, target path and virtual path in that order, then two flags that
        // default to off in most rows: https, and sending the client's host name.
        ConnectedTarget target;
        ClientEndpoints client;
        std::vector<std::string> lines;
        // These are searched for as plain substrings, so "Connection:" rules out that header with
        // whatever value it might carry.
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
        {"a client's Connection line cannot take the forwarding fields away",
         "GET / HTTP/1.1\r\nHost: site.test\r\nConnection: X-Forwarded-For, X-Forwarded-Host, X-Secret\r\n"
         "X-Secret: s\r\nKeep-Alive: 5\r\n\r\n",
         Target("b.test", 8080, "/", "/"), V4Client(), {"X-Forwarded-For: 10.1.2.3", "X-Forwarded-Host: site.test"},
         {"Connection:", "X-Secret:", "Keep-Alive:"}},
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

// There are two ways to a request line. With equal virtual and target paths the received line is
// copied byte for byte, so "%7e" and "//" survive. Otherwise the line is rebuilt from the
// normalised path, which turns "//x//y" into "/x/y" and "%C3%A9" into "%c3%a9", while the query is
// still taken as received.
TEST(ProxyRequestHead, PathsTable)
{
    struct Case {
        const char* what;
        const char* line;
        const char* vpath;
        // A target path of "/" must not leave a double slash: "/api/login" loses "/api" and
        // becomes "/login", and "/api/" becomes just "/".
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
        // The target path comes before the virtual path here, the reverse of their order in the
        // rows; swapping them would turn every mapping around.
        Reproxy::RequestHandler handler(Target("b", 80, c.tpath, c.vpath));
        // The line includes its own CRLF, which the expected texts in the table leave out, so it
        // is added before comparing.
        EXPECT_EQ(Text(handler.CreateFirstLine(request)), std::string(c.expected) + "\r\n") << c.what;
    }
}

// Once a rewritten line is set, both ways of making the request line must start from it; "/old"
// may not reach the target.
TEST(ProxyRequestHead, RewrittenLineIsTheSource)
{
    RequestData request = MakeRequest("GET /old HTTP/1.1\r\nHost: site.test\r\n\r\n");
    const std::string rewritten = "GET /api/new?z=1 HTTP/1.1\r\n";
    request.RewrittenFirstLine.emplace(rewritten.begin(), rewritten.end());
    // Equal paths copy the rewritten line whole, including its CRLF. MappedPath and QueryBytes
    // have not been set by the test yet, so this result does not depend on them.
    Reproxy::RequestHandler same(Target("b", 80, "/api", "/api"));
    EXPECT_EQ(Text(same.CreateFirstLine(request)), rewritten);
    // Differing paths build the line from the mapped path and the query bytes, so both have to
    // agree with the rewritten line first. "/api/new" then loses "/api", gains "/t", and "?z=1" is
    // appended.
    request.MappedPath = "/api/new";
    const std::string query = "z=1";
    request.QueryBytes.emplace(query.begin(), query.end());
    Reproxy::RequestHandler moved(Target("b", 80, "/t", "/api"));
    EXPECT_EQ(Text(moved.CreateFirstLine(request)), "GET /t/new?z=1 HTTP/1.1\r\n");
}

}  // namespace
