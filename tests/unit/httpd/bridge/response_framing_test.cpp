// How the relay frames an upstream response: what reaches the client, when
// the response is complete, whether the client connection may be kept, and
// which heads are refused. Every case runs with the response arriving whole
// and byte by byte.
#include "unit/httpd/bridge/RelayDriver.h"

#include <gtest/gtest.h>

using QelHttpd::Bridge::ResponsePreprocessor;

namespace {

// Refused means that a head was not acceptable, Cut that the body broke after its head had gone
// out, and Open that the input ran out with no end reached.
enum class End { Complete, Open, Refused, Cut };

// Rows are filled by position and the three flags at the end default to false, so a row that sets
// http10 must spell out head and upgrade before it. A new member belongs at the end, or existing
// rows change their meaning.
struct Case {
    const char* what;
    const char* response;   // what the upstream sends
    // Compared byte for byte, including the order of the fields. In refused rows it holds just
    // what went out before the refusal: nothing, or the 100 head that preceded a broken final one.
    const char* forwarded;  // what the client gets
    End end;                // how the relay ends it (Open: until the upstream closes)
    // The test combines KeepAlive() with completion, so rows that end Open, Cut or Refused need
    // false here.
    bool keepAlive;         // the client connection may be kept
    // A HEAD answer may announce a length that no body follows: the row with Content-Length 50 is
    // complete straight after its head.
    bool head = false;      // the request was HEAD
    // It decides what a 101 means: with it the bytes after the head pass through as a tunnel,
    // without it the head is refused. Any other status is framed as usual, as the 400 row shows.
    bool upgrade = false;   // the request asked for an upgrade
    // Such a client understands no chunks and gets no interim heads. Chunked data reaches it bare
    // with "Connection: close", and a connection that stays open has to be announced with
    // "Connection: keep-alive".
    bool http10 = false;    // the client speaks HTTP/1.0
};

// The chunked row with "0\r\n\r\n" inside a chunk shows why chunks must be counted, not searched
// for their end: size 5 covers exactly those five bytes, then come the chunk's own CRLF and the
// real last chunk, and "after" is dropped. Repeated lengths are folded if equal ("2" and "2, 2"
// give 2) but refused if they differ (5 and 7), since there is then no telling where the body
// ends. A length next to a transfer coding is refused for the same reason.
const Case kCases[] = {
    {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", End::Complete, true},
    {"bytes beyond content-length are dropped", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", End::Complete, true},
    {"content-length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     End::Complete, true},
    {"identical content-length values are folded", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nhi",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", End::Complete, true},
    {"chunked with the last-chunk text inside a chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n0\r\n\r\n\r\n0\r\n\r\nafter",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n0\r\n\r\n\r\n0\r\n\r\n", End::Complete, true},
    {"chunk extensions and trailers are relayed",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n1;a=b\r\nx\r\n0\r\nX-T: 1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n1;a=b\r\nx\r\n0\r\nX-T: 1\r\n\r\n",
     End::Complete, true},
    {"chunks are removed for HTTP/1.0",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n5\r\nhello\r\n1;e=1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello!", End::Complete, false, false, false, true},
    {"broken chunk syntax is a cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", End::Cut, false},
    {"HTTP/1.0 without length ends at close, chunked to HTTP/1.1", "HTTP/1.0 200 OK\r\n\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n", End::Open, false},
    {"without length to HTTP/1.0 ends at close", "HTTP/1.1 200 OK\r\n\r\nbody",
     "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody", End::Open, false, false, false, true},
    {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n",
     End::Complete, true, true},
    {"HEAD to HTTP/1.0 loses its transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", End::Complete, true, true, false, true},
    {"204 has no body and no framing fields", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nnot-body!",
     "HTTP/1.1 204 No Content\r\n\r\n", End::Complete, true},
    {"204 loses a coding too", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: gzip, chunked\r\nX-A: 1\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", End::Complete, true},
    {"304 has no body", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
     End::Complete, true},
    {"304 keeps its framing fields", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", End::Complete, true},
    {"304 keeps a chunked coding", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
     "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", End::Complete, true},
    {"1xx heads lose their framing fields",
     "HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", End::Complete, true},
    {"100 is interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", End::Complete, true},
    {"103 is interim", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
     "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", End::Complete, true},
    {"no interim head for HTTP/1.0", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx", End::Complete, true, false, false, true},
    {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", End::Complete, false},
    {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", End::Complete, true},
    {"HTTP/1.0 without connection header", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", End::Complete, false},
    {"hop-by-hop fields stay behind",
     "HTTP/1.1 200 OK\r\nConnection: X-Secret, Keep-Alive\r\nX-Secret: s\r\nProxy-Connection: x\r\nTE: t\r\n"
     "Upgrade: u\r\nTrailer: X-T\r\nX-Kept: k\r\nContent-Length: 1\r\n\r\nx",
     "HTTP/1.1 200 OK\r\nX-Kept: k\r\nContent-Length: 1\r\n\r\nx", End::Complete, true},
    {"fields named on two Connection lines stay behind",
     "HTTP/1.1 200 OK\r\nConnection: X-A\r\nX-A: 1\r\nConnection: ,x-b ,\r\nX-B: 2\r\nX-C: 3\r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nX-C: 3\r\nContent-Length: 0\r\n\r\n", End::Complete, true},
    {"101 to an upgrade is a tunnel",
     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nKeep-Alive: 1\r\n\r\n\x81\x01x",
     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x01x", End::Open, false,
     false, true},
    {"a refused upgrade is a response", "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno",
     "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno", End::Complete, true, false, true},
    {"LF alone ends lines", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     End::Complete, true},
    // Refused heads: the client gets the relay's 502 instead.
    {"no status line", "SSH-2.0-x\r\n", "", End::Refused, false},
    {"a version that is not HTTP/1.x", "HTXP/9.9 abc\r\n\r\n", "", End::Refused, false},
    {"a body without a status line", "hello world\r\n", "", End::Refused, false},
    {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "", End::Refused, false},
    {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", "", End::Refused, false},
    {"status above 599", "HTTP/1.1 600 High\r\n\r\n", "", End::Refused, false},
    {"status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", "", End::Refused, false},
    {"differing content-length values", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n1234567", "",
     End::Refused, false},
    {"content-length with transfer-encoding", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
     "", End::Refused, false},
    {"content-length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc", "", End::Refused, false},
    {"negative content-length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "", End::Refused, false},
    {"content-length of 23 digits", "HTTP/1.1 200 OK\r\nContent-Length: 12345678901234567890123\r\n\r\n", "",
     End::Refused, false},
    {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nab", "", End::Refused, false},
    {"a field without a name", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n", "", End::Refused, false},
    {"a line without a colon", "HTTP/1.1 200 OK\r\nBad Name 1\r\nContent-Length: 0\r\n\r\n", "", End::Refused, false},
    {"an obs-fold line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded\r\nContent-Length: 0\r\n\r\n", "", End::Refused, false},
    {"a NUL in a value", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", "", End::Refused, false},
    {"a CR inside a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n", "", End::Refused, false},
    {"101 nobody asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\nraw", "", End::Refused, false},
    {"last coding not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz", "", End::Refused, false},
    {"chunked after another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", "",
     End::Refused, false},
    {"chunked twice on one line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "",
     End::Refused, false},
    {"chunked on two lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "", End::Refused, false},
    {"an empty coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\n", "", End::Refused, false},
    {"another coding on a HEAD answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "", End::Refused,
     false, true},
    {"a 1xx before a broken final head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
     "HTTP/1.1 100 Continue\r\n\r\n", End::Refused, false},
    {"a broken 1xx", "HTTP/1.1 100 Continue\r\nBad Name: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "",
     End::Refused, false},
};

// A NUL inside a table text would end it: the cases are taken with their
// full length where they hold one.
std::string Text(const char* s, const char* what)
{
    // This must stay the same text as the row in kCases. The array keeps its full size, and the 1
    // taken off is the terminating NUL that sizeof counts.
    static constexpr char kNul[] = "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n";
    // The row is found by its name, so renaming it in the table alone would send a head that stops
    // after "X-A: a" and has no end.
    if (std::string_view(what) == "a NUL in a value")
        return std::string(kNul, sizeof kNul - 1);
    return s;
}

TEST(ResponseFraming, EachCaseWholeAndByteByByte)
{
    for (const Case& c : kCases) {
        // Splitting puts a boundary at each position: inside the status line, between CR and LF,
        // within a chunk size. The expected result is the same for both ways, so a parser that
        // depends on how reads happen to fall fails here.
        for (const bool split : {false, true}) {
            // The arguments are the log record (none here), whether the request asked for an
            // upgrade, whether the request lets the client connection be kept, and whether it was
            // a HEAD.
            ResponsePreprocessor response(nullptr, c.upgrade, true, c.head);
            // This has to come before the first bytes, because the head written for the client
            // depends on its version: whether chunks stay, and which connection line is added.
            response.ForClient(!c.http10);
            const std::string text = Text(c.response, c.what);
            const auto out = DriveRelay(response, split ? ByteByByte(text) : std::vector<std::string>{text});
            const std::string how = std::string(c.what) + (split ? " (byte by byte)" : " (whole)");
            EXPECT_EQ(out.Forwarded, c.forwarded) << how;
            // The order matters where more than one flag could be set: a refusal outranks a cut,
            // and a cut outranks completion. With none of them set the response is still running.
            const End end = out.Refused ? End::Refused : out.Cut ? End::Cut : out.Complete ? End::Complete : End::Open;
            EXPECT_EQ(static_cast<int>(end), static_cast<int>(c.end)) << how;
            // KeepAlive() alone is not enough: the client connection can be used again only once
            // the response has ended properly.
            EXPECT_EQ(response.KeepAlive() && out.Complete, c.keepAlive) << how;
            // A refusal must also give its reason, so that an empty Problem() never accompanies
            // it.
            if (c.end == End::Refused) {
                EXPECT_FALSE(response.Problem().empty()) << how;
            }
        }
    }
}

TEST(ResponseFraming, HeadGoesAsItLiesExactlyWhenTheRelayWouldWriteItSo)
{
    // The whole framing table is run again, refused heads included, with the client connection
    // staying open and with it closing. The second pass matters because closing can add a line to
    // a head that would otherwise pass unchanged.
    for (const Case& c : kCases) {
        for (const bool close : {false, true}) {
            ResponsePreprocessor response(nullptr, c.upgrade, true, c.head);
            response.ForClient(!c.http10);
            const auto out = DriveRelay(response, {Text(c.response, c.what)}, close);
            EXPECT_TRUE(out.AsIsAgrees) << c.what << (close ? " (closing)" : "");
            EXPECT_TRUE(out.IntoAgrees) << c.what << (close ? " (closing)" : "");
        }
    }
    // These rows pin down which answer is expected for each head, where the loop above only asks
    // for agreement. Fields are filled by position, so a row for an upgrade has to give close and
    // http10 first.
    struct Row {
        const char* what;
        const char* response;
        // The vector is compared as a whole, so the number of heads is checked too. A 103 with
        // Keep-Alive before a clean 204 gives {false, true}: editing the interim head must not
        // mark the final one.
        std::vector<bool> asIs;  // per head
        bool close = false;      // the client connection ends with the response
        bool http10 = false;     // the client speaks HTTP/1.0
        bool upgrade = false;
    };
    // A head counts as unchanged only if writing it anew would give the same bytes; having the
    // same meaning is not enough. "Content-Length: 02" has the value 2 but would be written as
    // "2", and lower case, a missing blank or a bare LF fail likewise. "Connection: close" passes
    // as the last field but not before another one, because the relay puts its own connection line
    // after the fields it keeps.
    const Row rows[] = {
        {"HTTP/1.1 with a length", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\nok", {true}},
        {"a status line without a reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", {true}},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {true}},
        {"chunked with its Trailer field", "HTTP/1.1 200 OK\r\nTrailer: X\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {true}},
        {"interim, then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", {true, true}},
        {"Connection: close last, closing", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         {true}},
        {"Connection: close last, the client closing", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         {true}, true},
        {"a 101 keeps its handshake fields",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", {true}, false, false,
         true},
        // Edited.
        {"the client closing adds a connection line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {false}, true},
        {"Connection: close before another field", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         {false}},
        {"Connection: keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", {false}},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {false}},
        {"Keep-Alive", "HTTP/1.1 200 OK\r\nKeep-Alive: 5\r\nContent-Length: 0\r\n\r\n", {false}},
        {"a field named by Connection", "HTTP/1.1 200 OK\r\nConnection: X-A\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n",
         {false}},
        {"Trailer without chunks", "HTTP/1.1 200 OK\r\nTrailer: X\r\nContent-Length: 0\r\n\r\n", {false}},
        {"Content-Length in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", {false}},
        {"Content-Length without its blank", "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", {false}},
        {"Content-Length with a leading zero", "HTTP/1.1 200 OK\r\nContent-Length: 02\r\n\r\nok", {false}},
        {"Content-Length twice", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", {false}},
        {"a line ended by LF alone", "HTTP/1.1 200 OK\r\nContent-Length: 0\n\r\n", {false}},
        {"the empty line as LF alone", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\n", {false}},
        {"a body ended by the close goes chunked", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\n", {false}},
        {"an interim head with Keep-Alive", "HTTP/1.1 103 Hints\r\nKeep-Alive: 1\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         {false, true}},
        {"a 101 loses Keep-Alive",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nKeep-Alive: 1\r\n\r\n", {false},
         false, false, true},
        {"HTTP/1.0 client, kept", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {false}, false, true},
        {"HTTP/1.0 client, chunks taken out", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {false},
         false, true},
    };
    for (const Row& row : rows) {
        ResponsePreprocessor response(nullptr, row.upgrade, true, false);
        response.ForClient(!row.http10);
        // The response goes in as one piece, and close says whether the client connection ends
        // with it. That flag alone separates the plain Content-Length 0 row, which is edited, from
        // heads of the same form that pass.
        const auto out = DriveRelay(response, {row.response}, row.close);
        EXPECT_EQ(out.HeadsAsIs, row.asIs) << row.what;
        EXPECT_TRUE(out.AsIsAgrees) << row.what;
    }
}

TEST(ResponseFraming, StatusLineInTwoWritesWaitsForItsVersion)
{
    ResponsePreprocessor response(nullptr, false, true, false);
    // "HTT" could still become a valid version, so no verdict is possible yet. Each call passes
    // the text from its beginning again, as NeedMore leaves the bytes with the caller.
    EXPECT_EQ(ParseText(response, "HTT").Status, ResponsePreprocessor::NeedMore);
    EXPECT_EQ(ParseText(response, "HTTP/1.").Status, ResponsePreprocessor::NeedMore);
    const auto result = ParseText(response, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(result.Status, ResponsePreprocessor::Complete);
    EXPECT_TRUE(response.KeepAlive());

    ResponsePreprocessor other(nullptr, false, true, false);
    // The fourth byte already rules out "HTTP", so the refusal comes without waiting for the end
    // of the line. An upstream that speaks another protocol and then falls silent would otherwise
    // hold the relay up.
    EXPECT_EQ(ParseText(other, "HTTX").Status, ResponsePreprocessor::Refused);
}

TEST(ResponseFraming, BigHeadsAreReadWhateverTheirLines)
{
    // One value of 8200 bytes and then 150 cookie lines make a head of 11137 bytes in all. Neither
    // the length of a line nor the number of lines may be what limits a head; only its total size
    // counts.
    std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(8200, 'a') + "\r\n";
    for (int i = 0; i < 150; ++i)
        head += "Set-Cookie: c" + std::to_string(i) + "=v\r\n";
    head += "Content-Length: 2\r\n\r\n";
    ResponsePreprocessor response(nullptr, false, true, false);
    const auto out = DriveRelay(response, {head + "okNEXT"});
    EXPECT_TRUE(out.Complete);
    EXPECT_TRUE(response.KeepAlive());
    // The head is already in the form the relay writes, so it comes out unchanged. Content-Length
    // 2 ends the body after "ok", and "NEXT" is dropped.
    EXPECT_EQ(out.Forwarded, head + "ok");
}

TEST(ResponseFraming, HeadThatDoesNotFitIsRefused)
{
    // The value alone fills kMaxHeadBytes, and the status line and "X: " add 20 bytes, so the text
    // is over the limit with no end of the head in sight.
    const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(ResponsePreprocessor::kMaxHeadBytes, 'a');
    ResponsePreprocessor response(nullptr, false, true, false);
    // The first 30000 bytes are just as unfinished but may still grow into a head that fits, so
    // the answer is to wait. The test relies on kMaxHeadBytes being larger than that.
    EXPECT_EQ(ParseText(response, head.substr(0, 30000)).Status, ResponsePreprocessor::NeedMore);
    // Past the limit more input cannot help, and answering NeedMore again would leave the caller
    // waiting for room that never comes.
    EXPECT_EQ(ParseText(response, head).Status, ResponsePreprocessor::Refused);
    // A refused head must not count as seen, because nothing of the response has gone to the
    // client at this point.
    EXPECT_FALSE(response.FinalHeadSeen());
}

TEST(ResponseFraming, ClientCannotBeKeptWhenTheRequestSaidSo)
{
    // The third argument is false here. The response itself has a length, completes and asks for
    // no close, so only the request's wish can make KeepAlive() false.
    ResponsePreprocessor response(nullptr, false, false, false);
    const auto out = DriveRelay(response, {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
    EXPECT_TRUE(out.Complete);
    EXPECT_FALSE(response.KeepAlive());
}

TEST(ResponseFraming, FinalHeadSeenOnlyAfterInterimHeads)
{
    ResponsePreprocessor response(nullptr, false, true, false);
    const auto interim = ParseText(response, "HTTP/1.1 100 Continue\r\n\r\n");
    // An interim head is handed back for forwarding by itself, and the parser then expects another
    // head. Taking the 100 for the final one would leave the real answer to be read as a body.
    EXPECT_EQ(interim.Status, ResponsePreprocessor::Forward);
    EXPECT_FALSE(response.FinalHeadSeen());
    // The 100 head is not passed again: after Forward its bytes are done with, unlike after
    // NeedMore.
    ParseText(response, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_TRUE(response.FinalHeadSeen());
    EXPECT_EQ(response.Status(), 200);
    // Of the announced 4 bytes "ab" has arrived with the head, which leaves 2.
    EXPECT_EQ(response.Remaining(), 2);
}

TEST(ResponseFraming, OnlyCloseDelimitedBodiesToTheClientEndInAReset)
{
    struct Row {
        const char* head;
        bool http10;
        // True where the close of the connection is the only sign the client has that the body is
        // over. A cut upstream must then end in a reset, or the client would take the part it got
        // for the whole.
        bool closeDelimited;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, false},
    };
    // The same two heads give true for HTTP/1.0 and false for HTTP/1.1, where the client is sent
    // chunks and a missing last chunk shows the cut. Chunked input does not help an HTTP/1.0
    // client, as its chunks are taken out. With Content-Length 9 even that client can see that
    // bytes are missing.
    for (const Row& row : rows) {
        ResponsePreprocessor response(nullptr, false, true, false);
        response.ForClient(!row.http10);
        ParseText(response, row.head);
        EXPECT_EQ(response.CloseDelimitedToClient(), row.closeDelimited) << row.head << row.http10;
    }
}

}  // namespace

TEST(ResponseFraming, TheRecordGoesBackToTheThreadsSparesWithTheResponse)
{
    auto record = QelHttpd::Log::AccessLogInfo::New();
    // The address is noted before the record is moved away, as the pointer is empty afterwards. It
    // is only compared later, never followed.
    const auto* const address = record.get();
    {
        ResponsePreprocessor response(std::move(record), false, true, false);
        // The move must hand the record over completely. Both objects are destroyed at the end of
        // the block, and if the emptied one gave the record back as well, it would lie among the
        // spares twice.
        ResponsePreprocessor moved(std::move(response));
        DriveRelay(moved, {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
    }
    // The block above has to end first, since the record is returned when its holder is destroyed.
    // The check also needs the same thread, with no other record taken or returned in between.
    EXPECT_EQ(QelHttpd::Log::AccessLogInfo::New().get(), address) << "the next request reuses it";
}
