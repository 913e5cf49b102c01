// The request head the local bridge sends upstream, and how the body that
// came with a head is framed.
#include "unit/httpd/RequestHeadText.h"
#include "unit/httpd/RequestMaker.h"

#include "common/QelNetAddress.h"
#include "common/UnixSocketApis.h"
#include "httpd/bridge/BridgeRequestHead.h"
#include "httpd/bridge/LocallyRequestHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace QelHttpd;
using namespace QelHttpd::Bridge;

namespace {

// The address groups are stored in network byte order, hence htons on each non-zero one, while the
// ports are passed as plain numbers: 50000 comes out as ":50000" in X-Original-For. Tls is what
// turns X-Original-Proto into https.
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

TEST(LocalRequestHead, AddedHeadersTable)
{
    struct Case {
        const char* what;
        const char* request;
        ClientEndpoints client;
        // False puts "Connection: close" into an ordinary head. True adds no Connection line,
        // because an HTTP/1.1 connection persists by default. The upgrade row passes false as well
        // and still expects "Connection: Upgrade", so an upgrade takes precedence over closing.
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
        // The empty line has to be the last thing in the head, since body bytes sent after it
        // would otherwise be read as header lines.
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << c.what;
        for (const auto& line : c.lines)
            EXPECT_TRUE(Has(head, line)) << c.what << ": " << line << "\n" << head;
        // The absent parts are looked up as plain, case-sensitive substrings anywhere in the head.
        // The colon in a part keeps it from matching a mere mention of the name inside some value.
        for (const auto& part : c.missing)
            EXPECT_EQ(head.find(part), std::string::npos) << c.what << ": " << part << "\n" << head;
    }
}

// The step both head builders begin with: what belongs to the client's
// connection stays behind, and only an upgrade the intake accepted (not to
// h2c) keeps Upgrade and "Connection: Upgrade".
TEST(LocalRequestHead, HopByHopFieldsStayBehind)
{
    struct Case {
        const char* what;
        const char* request;
        bool keepClient;
        // This is independent of keepClient. The h2c row has both false and gets "Connection:
        // close", while the WebSocket row is also not kept but gets "Connection: Upgrade" and must
        // not contain the close line.
        bool upgrade;                      // relayed as an upgrade
        std::vector<std::string> lines;    // present
        std::vector<std::string> missing;  // absent (name and colon)
    } const cases[] = {
        {"fields the Connection line names",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: X-Secret, keep-alive\r\nX-Secret: s\r\nKeep-Alive: 300\r\n"
         "X-Kept: k\r\n\r\n",
         true, false, {"Host: h", "X-Kept: k"}, {"Connection:", "X-Secret:", "Keep-Alive:"}},
        {"names it cannot take away",
         "POST / HTTP/1.1\r\nHost: h\r\nConnection: X-Forwarded-For, Host, Content-Length, X-Original-For\r\n"
         "X-Forwarded-For: 1.1.1.1\r\nContent-Length: 2\r\n\r\n",
         true, false,
         {"Host: h", "Content-Length: 2", "X-Forwarded-For: 1.1.1.1, 10.1.2.3", "X-Original-For: 10.1.2.3:40000"},
         {"Connection:"}},
        {"hop-by-hop fields unnamed",
         "GET / HTTP/1.1\r\nHost: h\r\nTE: trailers\r\nProxy-Connection: keep-alive\r\nHTTP2-Settings: AAMA\r\n"
         "Upgrade: websocket\r\n\r\n",
         true, false, {"Host: h"}, {"TE:", "Proxy-Connection:", "HTTP2-Settings:", "Upgrade:"}},
        {"h2c goes on as an ordinary request",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
         "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
         false, false, {"Connection: close"}, {"Upgrade:", "HTTP2-Settings:", "Connection: Upgrade"}},
        {"h2c among other protocols",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket, h2c\r\n\r\n", true, false, {},
         {"Upgrade:", "Connection:"}},
        {"a WebSocket hand-shake",
         "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade, X-A\r\nUpgrade: websocket\r\nX-A: 1\r\n"
         "Sec-WebSocket-Key: k\r\n\r\n",
         false, true, {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Key: k"}, {"X-A:", "Connection: close"}},
        {"HTTP/1.0 asks for no upgrade",
         "GET / HTTP/1.0\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", true, false, {},
         {"Upgrade:", "Connection:"}},
    };
    // A Connection line can take away X-Secret, but not Host, Content-Length or the forwarding
    // fields. If it could remove Content-Length, the upstream would take the 2 body bytes for the
    // start of another request. Upgrade needs Connection to name it as well, and h2c anywhere in
    // its list drops the whole field, even beside websocket. In the hand-shake row X-A still goes,
    // because the rebuilt Connection line names Upgrade alone.
    for (const auto& c : cases) {
        RequestData request = MakeRequest(c.request);
        const std::string head = Text(Locally::RequestHandler::Build(request, V4Client(), c.keepClient));
        // Upgrade is read from the request after Build has run, so the flag and the head just
        // written must tell the same story.
        EXPECT_EQ(request.Upgrade, c.upgrade) << c.what;
        for (const auto& line : c.lines)
            EXPECT_TRUE(Has(head, line)) << c.what << ": " << line << "\n" << head;
        for (const auto& part : c.missing)
            EXPECT_EQ(head.find(part), std::string::npos) << c.what << ": " << part << "\n" << head;
    }
}

TEST(RequestBody, FramingTable)
{
    using Kind = RequestBodyPlan::Kind;
    struct Case {
        const char* what;
        const char* buffered;  // head, then whatever came with it
        Kind framing;
        // Body bytes that arrived behind the head. For chunked bodies the raw framing counts too:
        // "3\r\nabc\r\n0\r\n\r\n" is 3 + 5 + 5 = 13 bytes, and the "GET" after it belongs to the
        // next request.
        size_t inBuffer;
        // What is still to be read for a Content-Length body: 10 announced and "abc" present
        // leaves 7. Chunked rows have 0 here even when more is to come, so only chunkedDone tells
        // whether such a body has ended.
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
        // The span covers the head as well, yet InBuffer counts body bytes alone: the row with
        // "body" behind its head gives 4. Without a length or a coding the count is 0, whatever
        // follows the empty line.
        const auto plan = RequestBodyPlan::Of(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), request);
        EXPECT_EQ(plan.Framing, c.framing) << c.what;
        EXPECT_EQ(plan.InBuffer, c.inBuffer) << c.what;
        EXPECT_EQ(plan.Remaining, c.remaining) << c.what;
        EXPECT_EQ(plan.ChunkedDone, c.chunkedDone) << c.what;
    }
}

}  // namespace
