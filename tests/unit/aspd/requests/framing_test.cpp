// How the worker request frames a response body: a body of unknown length
// goes in chunks to an HTTP/1.1 request and to any request on the unix
// socket (the server's bridge), ended by the last chunk only when the
// response ends normally; an HTTP/1.0 request on TCP gets it ended by the
// close. A response that has no body (HEAD, 1xx, 204, 304) carries no
// framing.
// Driven directly on one end of a socket pair.
#include "unit/aspd/AppSiteFixture.h"

#include "aspd/hosting/HttpContext.h"
#include "aspd/requests/AspNetWorkerRequest.h"
#include "aspd/requests/RequestData.h"

#include <fcntl.h>

#include <functional>

using namespace QelAspd::AspxCore;
using namespace AspdTest;

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs `respond` on a worker request for `verb` and `version`, reads what
// went out until the request handed its connection back.
// overTcp: the worker request takes its connection for a TCP one.
std::string Respond(AppSite& site, std::string_view verb, std::string_view version,
                    const std::function<void(AspNetWorkerRequest&)>& respond, bool overTcp = false)
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[1]);
    auto pool = std::make_shared<RequestData::Pool>();
    auto record = pool->GetOne();
    record->Verb = std::string(verb);
    record->HttpProtocol = std::string(version);
    record->PrimitiveUrlPath = "/a.echo";
    record->Socket = std::make_shared<QelNetEngine::Sockets::QelBlockSocket>(
        fds[0], overTcp ? QelCommon::QelNetAddress(0x0100007Fu, 40000)
                        : QelCommon::QelNetAddress(std::string("@framing")));
    std::string raw;
    std::thread reader([&] {
        char buf[65536];
        for (int i = 0; i < 10000; ++i) {
            pollfd p{client.Get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return;
            const ssize_t n = ::recv(client.Get(), buf, sizeof buf, 0);
            if (n <= 0)
                return;
            raw.append(buf, static_cast<size_t>(n));
        }
    });
    {
        AspNetWorkerRequest wr(*site.host, record);
        try {
            respond(wr);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_FALSE(record->Socket) << "the connection was handed back";
    }
    reader.join();
    return raw;
}

std::string Body(const std::string& raw)
{
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "<no head>" : raw.substr(end + 4);
}

}  // namespace

TEST(AspdFraming, UnknownLengthGoesInChunksExceptToHttp10OnTcp)
{
    AppSite site;
    const std::string large(40000, 'L');
    const auto pieces = [&](AspNetWorkerRequest& wr) {
        wr.SendUnknownResponseHeader("Content-Type", "text/plain");
        wr.SendResponseFromMemory(Bytes("ab"), 2);
        wr.SendResponseFromMemory(Bytes("cde"), 3);
        wr.SendResponseFromMemory(Bytes(large), static_cast<int>(large.size()));
        wr.EndOfRequest();
    };

    const std::string raw11 = Respond(site, "GET", "HTTP/1.1", pieces);
    const Response r11 = Parse(raw11);
    EXPECT_EQ(r11.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r11.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r11.Count("Content-Length"), 0u);
    EXPECT_EQ(r11.Count("Connection"), 0u) << "a chunked body is one of known end";
    EXPECT_EQ(r11.Header("Keep-Alive"), "timeout=10");
    EXPECT_EQ(Body(raw11), "2\r\nab\r\n3\r\ncde\r\n9c40\r\n" + large + "\r\n0\r\n\r\n");
    EXPECT_TRUE(r11.lastChunk);

    // A client that asked for the close still gets the chunks.
    const Response closing = Parse(Respond(site, "GET", "HTTP/1.1", [&](AspNetWorkerRequest& wr) {
        wr.SendUnknownResponseHeader("Connection", "close");
        pieces(wr);
    }));
    EXPECT_EQ(closing.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(closing.Header("Connection"), "close");
    EXPECT_TRUE(closing.lastChunk);
    EXPECT_EQ(closing.body, "abcde" + large);

    const std::string raw10 = Respond(site, "GET", "HTTP/1.0", pieces, true);
    const Response r10 = Parse(raw10);
    EXPECT_EQ(r10.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r10.Count("Transfer-Encoding"), 0u);
    EXPECT_EQ(r10.Count("Content-Length"), 0u);
    EXPECT_EQ(r10.Header("Connection"), "close");
    EXPECT_EQ(Body(raw10), "abcde" + large) << "ended by the close";

    // On the unix socket the bridge reads chunks whatever its client
    // speaks: a death in the middle stays visible to it.
    const std::string rawBridge10 = Respond(site, "GET", "HTTP/1.0", pieces);
    const Response bridge10 = Parse(rawBridge10);
    EXPECT_EQ(bridge10.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(bridge10.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(bridge10.Header("Connection"), "close");
    EXPECT_EQ(Body(rawBridge10), Body(raw11));
    EXPECT_TRUE(bridge10.lastChunk);

    // A length or a coding of the application's own is left alone.
    const std::string own = Respond(site, "GET", "HTTP/1.1", [](AspNetWorkerRequest& wr) {
        wr.SendUnknownResponseHeader("Content-Length", "2");
        wr.SendResponseFromMemory(Bytes("ab"), 2);
        wr.EndOfRequest();
    });
    EXPECT_EQ(Parse(own).Count("Transfer-Encoding"), 0u);
    EXPECT_EQ(Body(own), "ab");
}

TEST(AspdFraming, FilesAndStreamsGoInChunksToo)
{
    AppSite site;
    const std::string content = "0123456789abcdefghij";
    const std::string path = site.dir.Write("file.bin", content);
    const std::string fromFile = Respond(site, "GET", "HTTP/1.1", [&](AspNetWorkerRequest& wr) {
        wr.SendResponseFromFile(path, 2, 8);
        wr.SendResponseFromFile(path, 0, 0);  // nothing: no empty chunk
        wr.SendResponseFromFile(path, 10, 3);
        wr.EndOfRequest();
    });
    EXPECT_EQ(Parse(fromFile).Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(Body(fromFile), "8\r\n23456789\r\n3\r\nabc\r\n0\r\n\r\n");

    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string fromStream = Respond(site, "GET", "HTTP/1.1", [&](AspNetWorkerRequest& wr) {
        wr.SendResponseFromFile(fd.Get(), 5, 100);
        wr.EndOfRequest();
    });
    EXPECT_EQ(Body(fromStream), "f\r\n56789abcdefghij\r\n0\r\n\r\n");
}

TEST(AspdFraming, AResponseCutShortHasNoLastChunk)
{
    AppSite site;
    // The request ends without its normal end (a failure after the head
    // went out): the chunked body stays unfinished.
    const Response cut = Parse(Respond(site, "GET", "HTTP/1.1", [](AspNetWorkerRequest& wr) {
        wr.SendResponseFromMemory(Bytes("partial"), 7);
        wr.CloseConnection();
    }));
    EXPECT_TRUE(cut.chunked);
    EXPECT_FALSE(cut.lastChunk);
    EXPECT_EQ(cut.body, "partial");

    // A final flush is a normal end.
    const Response flushed = Parse(Respond(site, "GET", "HTTP/1.1", [](AspNetWorkerRequest& wr) {
        wr.SendResponseFromMemory(Bytes("whole"), 5);
        wr.FlushResponse(true);
    }));
    EXPECT_TRUE(flushed.lastChunk);
    EXPECT_EQ(flushed.body, "whole");

    // Ended before a byte of body: the head and the last chunk.
    const std::string empty = Respond(site, "POST", "HTTP/1.1", [](AspNetWorkerRequest& wr) { wr.EndOfRequest(); });
    EXPECT_EQ(Parse(empty).Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(Body(empty), "0\r\n\r\n");
}

TEST(AspdFraming, ResponsesWithoutABodyCarryNoFraming)
{
    AppSite site;
    struct Case {
        std::string verb;
        int status;
        bool keepAlive;  // nothing of the body's size is unknown
    } cases[] = {
        {"HEAD", 200, false}, {"GET", 204, true}, {"GET", 304, true}, {"POST", 204, true}, {"GET", 101, false},
    };
    for (const auto& c : cases) {
        const std::string raw = Respond(site, c.verb, "HTTP/1.1", [&](AspNetWorkerRequest& wr) {
            wr.SendStatus(c.status, "S");
            wr.SendUnknownResponseHeader("Content-Type", "text/plain");
            wr.SendHeaders();
            wr.EndOfRequest();
        });
        const Response r = Parse(raw);
        const std::string what = c.verb + " " + std::to_string(c.status);
        EXPECT_EQ(r.Status(), c.status) << what;
        EXPECT_EQ(r.Count("Transfer-Encoding"), 0u) << what;
        EXPECT_EQ(r.Count("Content-Length"), 0u) << what;
        EXPECT_EQ(Body(raw), "") << what << ": no last chunk either";
        EXPECT_EQ(r.Count("Keep-Alive"), c.keepAlive ? 1u : 0u) << what;
        EXPECT_EQ(r.Count("Connection"), c.keepAlive ? 0u : 1u) << what;
    }

    // The runtime's response tells no length for a status without a body,
    // and the length of the GET body for HEAD.
    for (const auto& c : cases) {
        const std::string raw = Respond(site, c.verb, "HTTP/1.1", [&](AspNetWorkerRequest& wr) {
            QelAspd::Hosting::HttpResponse response(wr, c.verb == "HEAD");
            response.StatusCode = c.status;
            if (c.status == 200)
                response.Write("twelve bytes");
            response.End();
            wr.EndOfRequest();
        });
        const Response r = Parse(raw);
        const std::string what = c.verb + " " + std::to_string(c.status) + " through the runtime";
        EXPECT_EQ(r.Count("Transfer-Encoding"), 0u) << what;
        EXPECT_EQ(r.Header("Content-Length"), c.verb == "HEAD" ? "12" : "") << what;
        EXPECT_EQ(Body(raw), "") << what;
    }
}
