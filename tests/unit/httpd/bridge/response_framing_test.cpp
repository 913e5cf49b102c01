// How the relay frames an upstream response: what reaches the client, when
// the response is complete, and whether the client connection may be kept.
// Every case runs with the response arriving whole and byte by byte.
#include "unit/httpd/bridge/RelayDriver.h"

#include <gtest/gtest.h>

using QelHttpd::Bridge::ResponsePreprocessor;

namespace {

struct Case {
    const char* what;
    const char* response;   // what the upstream sends
    const char* forwarded;  // what the client gets
    bool complete;          // complete before the upstream closes
    bool keepAlive;         // the client connection may be kept
    bool head = false;      // the request was HEAD
    bool upgrade = false;   // the request asked for an upgrade
};

const Case kCases[] = {
    {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     true, true},
    {"bytes beyond content-length are dropped", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, true},
    {"content-length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     true, true},
    {"chunked with the last-chunk text inside a chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n0\r\n\r\n\r\n0\r\n\r\nafter",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n0\r\n\r\n\r\n0\r\n\r\n", true, true},
    {"chunked as the last coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", true, true},
    {"chunk extensions are relayed until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b\r\nx\r\n0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b\r\nx\r\n0\r\n\r\n", false, false},
    {"trailers are relayed until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", false, false},
    {"HTTP/1.0 without length ends at close", "HTTP/1.0 200 OK\r\n\r\nbody", "HTTP/1.0 200 OK\r\n\r\nbody", false, false},
    {"HTTP/1.1 without length or close ends at close", "HTTP/1.1 200 OK\r\n\r\nbody", "HTTP/1.1 200 OK\r\n\r\nbody",
     false, false},
    {"content-length with transfer-encoding", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabcdef",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabcdef", false, false},
    {"content-length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabcdef",
     "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabcdef", false, false},
    {"a head the header table refuses", "HTTP/1.1 200 OK\r\nBad Name: 1\r\nContent-Length: 1\r\n\r\nab",
     "HTTP/1.1 200 OK\r\nBad Name: 1\r\nContent-Length: 1\r\n\r\nab", false, false},
    {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n",
     true, true, true},
    {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nnot-body!", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
     true, true},
    {"304 has no body", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
     true, true},
    {"100 is interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", true, true},
    {"103 is interim", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
     "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true, true},
    {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", true, false},
    {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", true, true},
    {"HTTP/1.0 without connection header", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", true, false},
    {"no status line", "SSH-2.0-x\r\n", "SSH-2.0-x\r\n", false, false},
    {"101 to an upgrade is a tunnel", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x01x",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x01x", false, false, false, true},
    {"101 nobody asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\nraw", "HTTP/1.1 101 Switching Protocols\r\n\r\nraw",
     false, false},
    {"a refused upgrade is a response", "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno",
     "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno", true, true, false, true},
};

TEST(ResponseFraming, EachCaseWholeAndByteByByte)
{
    for (const Case& c : kCases) {
        for (const bool split : {false, true}) {
            ResponsePreprocessor response(nullptr, c.upgrade, true, c.head);
            const std::string text = c.response;
            const auto out = DriveRelay(response, split ? ByteByByte(text) : std::vector<std::string>{text});
            const std::string how = std::string(c.what) + (split ? " (byte by byte)" : " (whole)");
            EXPECT_EQ(out.Forwarded, c.forwarded) << how;
            EXPECT_EQ(out.Complete, c.complete) << how;
            EXPECT_EQ(response.KeepAlive() && out.Complete, c.keepAlive) << how;
        }
    }
}

TEST(ResponseFraming, StatusLineInTwoWritesWaitsForItsVersion)
{
    ResponsePreprocessor response(nullptr, false, true, false);
    EXPECT_EQ(response.Parse(Bytes("HTT")).Status, ResponsePreprocessor::NeedMore);
    EXPECT_EQ(response.Parse(Bytes("HTTP/1.")).Status, ResponsePreprocessor::NeedMore);
    const auto result = response.Parse(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(result.Status, ResponsePreprocessor::Complete);
    EXPECT_TRUE(response.KeepAlive());

    ResponsePreprocessor other(nullptr, false, true, false);
    EXPECT_EQ(other.Parse(Bytes("HTTX")).Status, ResponsePreprocessor::Forward);
    EXPECT_TRUE(other.UntilClose());
}

TEST(ResponseFraming, HeadWithoutEndWithin8192BytesIsRelayedRaw)
{
    ResponsePreprocessor response(nullptr, false, true, false);
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a');
    EXPECT_EQ(response.Parse(Bytes(head.substr(0, 8000))).Status, ResponsePreprocessor::NeedMore);
    const auto result = response.Parse(Bytes(head));
    EXPECT_EQ(result.Status, ResponsePreprocessor::Forward);
    EXPECT_EQ(result.ForwardBytes, head.size());
    EXPECT_FALSE(response.KeepAlive());
}

TEST(ResponseFraming, ClientCannotBeKeptWhenTheRequestSaidSo)
{
    ResponsePreprocessor response(nullptr, false, false, false);
    const auto out = DriveRelay(response, {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
    EXPECT_TRUE(out.Complete);
    EXPECT_FALSE(response.KeepAlive());
}

TEST(ResponseFraming, FinalHeadSeenOnlyAfterInterimHeads)
{
    ResponsePreprocessor response(nullptr, false, true, false);
    const auto interim = response.Parse(Bytes("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(interim.Status, ResponsePreprocessor::Forward);
    EXPECT_FALSE(response.FinalHeadSeen());
    response.Parse(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"));
    EXPECT_TRUE(response.FinalHeadSeen());
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Remaining(), 2);
}

}  // namespace
