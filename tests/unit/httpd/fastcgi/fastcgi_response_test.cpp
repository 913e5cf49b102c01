// The CGI head a responder writes, turned into the client's HTTP head, and
// the framing of the body that follows: lengths, the server's own
// chunking, bodies that end with the connection, and bodies that must not
// be there.
#include "httpd/fastcgi/FastCgiResponseHead.h"
#include "httpd/fastcgi/FastCgiResponseSender.h"

#include "common/ProgramVersion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QelHttpd::FastCgi;

namespace {

// The span only borrows the text. A literal or a named string outlives it, and a temporary lasts
// until the end of the full expression, so a call such as Write(Bytes("x")) is fine, but the
// result must not be kept beyond that. The length comes from the view, so a literal's closing zero
// byte is not passed on.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The defaults stand for a GET over HTTP/1.1 from a client that would keep its connection.
// ConversionRules leaves keepAlive at true, so a row that expects a close gets it from the
// response or the protocol, not from the client's wish.
ResponseHead Convert(std::string_view head, std::string_view method = "GET", std::string_view protocol = "HTTP/1.1",
                     bool keepAlive = true)
{
    return FastCgiResponseHead::Convert(Bytes(head), method, protocol, keepAlive);
}

// Matches one whole header line, letter case included. The CRLF in front keeps the status line
// from matching and stops a line from matching in the middle of another. The last header is found
// too, because the CRLF that ends it comes before the blank line.
bool Has(const ResponseHead& h, std::string_view line)
{
    return h.Text.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// Turns the framing into words so that a failed EXPECT_STREQ prints "chunked" and "length" instead
// of bare numbers. The switch has no default, which lets a compiler warn when an enumerator is
// added without a name here.
const char* Name(BodyFraming f)
{
    switch (f) {
    case BodyFraming::Length: return "length";
    case BodyFraming::Chunked: return "chunked";
    case BodyFraming::UntilClose: return "until close";
    case BodyFraming::None: return "none";
    }
    return "?";
}

}  // namespace

// Each row feeds one responder head to Convert and states the client head that must come out. A
// row whose firstLine is null checks the refusal alone, so the values after it are fillers that
// nothing compares.
TEST(FastCgiResponseHead, ConversionRules)
{
    struct Case {
        const char* what;
        const char* head;
        const char* method;
        const char* protocol;
        const char* firstLine;  // nullptr: refused (502)
        int status;
        // True only when the responder's own status line supplied the code. With an empty Status,
        // or with the spelling "StAtUs", status is 200 but this stays false, which keeps a default
        // 200 apart from one the responder asked for.
        bool statusGiven;
        // How the body will be delimited, which need not match the headers: the HEAD row over
        // HTTP/1.1 expects None although its head still announces chunked, as the answer to GET
        // would.
        BodyFraming framing;
        // Whether the connection may go on after this response. UntilClose rows are false because
        // the close is what marks the end of the body, and the 302, 204 and 304 rows are false as
        // well, though their framing would not require it.
        bool keepAlive;
        // Plain substrings, looked for anywhere in the head in exactly this letter case.
        std::vector<const char*> present;
        // Beginnings of header lines, so "Connection" rules out a line with any value after it. It
        // does not cover "Proxy-Connection", which starts differently and therefore has its own
        // entry in the row on connection fields.
        std::vector<const char*> absent;
    } const cases[] = {
        {"no Status: 200 OK, chunked by the server", "Content-Type: text/html\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true,
         {"Content-Type: text/html", "Transfer-Encoding: chunked"}, {"Connection:"}},
        {"404 with a reason keeps the connection", "Status: 404 Not Found\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 404 Not Found", 404, true, BodyFraming::Chunked, true, {}, {"Status:"}},
        {"302 closes it", "Status: 302 Found\r\nLocation: /next\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 302 Found",
         302, true, BodyFraming::Chunked, false, {"Location: /next", "Connection: close"}, {}},
        {"a code alone", "status: 500\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 500", 500, true,
         BodyFraming::Chunked, true, {}, {"status:"}},
        {"STATUS in capitals", "STATUS: 200 Fine\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 200 Fine", 200, true,
         BodyFraming::Chunked, true, {}, {}},
        {"another spelling is just a header", "StAtUs: 404\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200,
         false, BodyFraming::Chunked, true, {"StAtUs: 404"}, {}},
        {"an empty Status is no status", "Status: \r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200, false,
         BodyFraming::Chunked, true, {}, {"Status"}},
        {"letters are refused", "Status: OK\r\n\r\n", "GET", "HTTP/1.1", nullptr, 0, false, BodyFraming::None, false, {}, {}},
        {"1xx is refused", "Status: 101 Switching Protocols\r\n\r\n", "GET", "HTTP/1.1", nullptr, 0, false, BodyFraming::None, false, {}, {}},
        {"000 is refused", "Status: 000\r\n\r\n", "GET", "HTTP/1.1", nullptr, 0, false, BodyFraming::None, false, {}, {}},
        {"600 is refused", "Status: 600 Odd\r\n\r\n", "GET", "HTTP/1.1", nullptr, 0, false, BodyFraming::None, false, {}, {}},
        {"a code glued to its reason is refused", "Status: 200OK\r\n\r\n", "GET", "HTTP/1.1", nullptr, 0, false, BodyFraming::None, false, {}, {}},
        {"Content-Length frames the body", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "GET",
         "HTTP/1.1", "HTTP/1.1 200 OK", 200, false, BodyFraming::Length, true, {"Content-Length: 5"},
         {"Transfer-Encoding"}},
        {"Content-Length: 0 is kept", "Content-Length: 0\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200, false,
         BodyFraming::Length, true, {"Content-Length: 0"}, {"Transfer-Encoding"}},
        {"a length in another case counts", "content-length: 3\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200,
         false, BodyFraming::Length, true, {"content-length: 3"}, {"Transfer-Encoding"}},
        {"a length that is no number is dropped", "Content-Length: abc\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true, {"Transfer-Encoding: chunked"},
         {"Content-Length"}},
        {"a negative length is dropped", "Content-Length: -5\r\n\r\n", "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200,
         false, BodyFraming::Chunked, true, {}, {"Content-Length"}},
        {"lengths that disagree are refused", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "GET", "HTTP/1.1",
         nullptr, 0, false, BodyFraming::None, false, {}, {}},
        {"equal repeats become one", "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::Length, true, {"Content-Length: 5"}, {}},
        {"the responder's own coding is dropped: the server chunks", "Transfer-Encoding: gzip, chunked\r\n\r\n",
         "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true,
         {"Transfer-Encoding: chunked"}, {"Transfer-Encoding: gzip", "Connection"}},
        {"identity without a length is chunked like any body", "Transfer-Encoding: identity\r\n\r\n", "GET",
         "HTTP/1.1", "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true, {"Transfer-Encoding: chunked"},
         {"Transfer-Encoding: identity"}},
        {"a coding in another case is dropped too", "transfer-encoding: chunked\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true, {"Transfer-Encoding: chunked"},
         {"transfer-encoding"}},
        {"HTTP/1.0: a claimed coding is dropped, the close ends the body", "Transfer-Encoding: chunked\r\n\r\n",
         "GET", "HTTP/1.0", "HTTP/1.1 200 OK", 200, false, BodyFraming::UntilClose, false, {"Connection: close"},
         {"Transfer-Encoding"}},
        {"connection fields, and those the Connection line names, are the server's own",
         "Connection: Upgrade, x-hop\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
         "TE: trailers\r\nTrailer: X-Sum\r\nUpgrade: websocket\r\nX-Hop: 1\r\nX-Kept: yes\r\n"
         "Content-Length: 1\r\n\r\n",
         "GET", "HTTP/1.1", "HTTP/1.1 200 OK", 200, false, BodyFraming::Length, true,
         {"X-Kept: yes", "Content-Length: 1"},
         {"Connection", "Keep-Alive", "Proxy-Connection", "TE:", "Trailer", "Upgrade", "X-Hop"}},
        {"a kept-alive 1.0 answer with a length carries no Keep-Alive of the script's",
         "Keep-Alive: timeout=99\r\nContent-Length: 2\r\n\r\n", "GET", "HTTP/1.0", "HTTP/1.1 200 OK", 200,
         false, BodyFraming::Length, true, {}, {"Keep-Alive", "Connection"}},
        {"HTTP/1.0 without a length ends with the close", "Content-Type: text/plain\r\n\r\n", "GET", "HTTP/1.0",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::UntilClose, false, {"Connection: close"},
         {"Transfer-Encoding"}},
        {"HTTP/1.0 with a length keeps it", "Content-Length: 2\r\n\r\n", "GET", "HTTP/1.0", "HTTP/1.1 200 OK", 200,
         false, BodyFraming::Length, true, {}, {"Connection"}},
        {"HEAD: the GET head, no body", "Content-Type: text/html\r\n\r\n", "HEAD", "HTTP/1.1", "HTTP/1.1 200 OK",
         200, false, BodyFraming::None, true, {"Transfer-Encoding: chunked"}, {}},
        {"HEAD over HTTP/1.0 needs no close", "Content-Type: text/html\r\n\r\n", "HEAD", "HTTP/1.0",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::None, true, {}, {"Connection"}},
        {"204 has no body and no coding", "Status: 204 No Content\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 204 No Content", 204, true, BodyFraming::None, false, {"Connection: close"},
         {"Transfer-Encoding"}},
        {"304 likewise, also with a coding given", "Status: 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         "GET", "HTTP/1.1", "HTTP/1.1 304 Not Modified", 304, true, BodyFraming::None, false, {},
         {"Transfer-Encoding"}},
        {"204 loses a script's length", "Status: 204 No Content\r\nContent-Length: 5\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 204 No Content", 204, true, BodyFraming::None, false, {"Connection: close"},
         {"Content-Length", "Transfer-Encoding"}},
        {"304 keeps a script's length", "Status: 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "GET",
         "HTTP/1.1", "HTTP/1.1 304 Not Modified", 304, true, BodyFraming::None, false, {"Content-Length: 5"},
         {"Transfer-Encoding"}},
        {"the responder's Server and Connection are replaced",
         "Server: php\r\nConnection: keep-alive\r\nX-Powered-By: PHP\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true,
         {"Server-By: Qel", "X-Powered-By: PHP"}, {"Server: php", "Connection"}},
        {"a name that is no token is left out", "X(Bad): a\r\nX-Good: c\r\n\r\n", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK", 200, false, BodyFraming::Chunked, true, {"X-Good: c"}, {"X(Bad)"}},
    };
    for (const auto& c : cases) {
        const ResponseHead h = Convert(c.head, c.method, c.protocol);
        // A refused head is recognised by Valid alone. The loop moves on here because the checks
        // below would compare text and status that a refusal does not promise.
        if (!c.firstLine) {
            EXPECT_FALSE(h.Valid) << c.what;
            continue;
        }
        // An ASSERT leaves the whole test, so the first row that is wrongly refused also stops the
        // rows after it, while the EXPECT checks below let the loop go on.
        ASSERT_TRUE(h.Valid) << c.what;
        // Cuts the text at its first CRLF to get the status line. Rows with an HTTP/1.0 request
        // also expect "HTTP/1.1" here, since the line names the server's version and not the
        // client's.
        EXPECT_EQ(h.Text.substr(0, h.Text.find("\r\n")), c.firstLine) << c.what;
        EXPECT_TRUE(h.Text.ends_with("\r\n\r\n")) << c.what;
        EXPECT_EQ(h.Status, c.status) << c.what;
        EXPECT_EQ(h.StatusGiven, c.statusGiven) << c.what;
        // Compared by name for a readable failure; strings with equal content count as equal,
        // whatever their addresses.
        EXPECT_STREQ(Name(h.Framing), Name(c.framing)) << c.what;
        EXPECT_EQ(h.KeepAlive, c.keepAlive) << c.what;
        EXPECT_TRUE(Has(h, "Server: Qel/" + std::string(QelCommon::ProgramVersion))) << c.what;
        for (const char* line : c.present)
            EXPECT_NE(h.Text.find(line), std::string::npos) << c.what << ": " << line << "\n" << h.Text;
        // The CRLF put in front ties the search to the start of a line. In the gzip row this lets
        // "Transfer-Encoding: gzip" be forbidden while the server's own "Transfer-Encoding:
        // chunked" has to be there.
        for (const char* part : c.absent)
            EXPECT_EQ(h.Text.find(std::string("\r\n") + part), std::string::npos)
                << c.what << ": " << part << "\n" << h.Text;
    }
}

TEST(FastCgiResponseHead, ClientKeepAliveDecidesTheConnectionHeader)
{
    // A body with a length leaves the framing no reason to close, so the close seen below can only
    // come from the false passed as the last argument.
    const ResponseHead h = Convert("Content-Length: 1\r\n\r\n", "GET", "HTTP/1.1", false);
    EXPECT_FALSE(h.KeepAlive);
    EXPECT_TRUE(Has(h, "Connection: close"));
}

// HeadSize gives the number of bytes up to and including the blank line, or 0 while no end is
// found. Zero cannot be mistaken for a head, as the shortest one is the four bytes of the blank
// line itself.
TEST(FastCgiResponseHead, HeadEndIsFoundFromFourBytesWithinTheSearchLimit)
{
    EXPECT_EQ(FastCgiResponseHead::HeadSize(Bytes("\r\n\r\n")), 4u);
    // Four bytes of header and four of CRLF CRLF make 8; the "body" behind them is not counted.
    EXPECT_EQ(FastCgiResponseHead::HeadSize(Bytes("A: b\r\n\r\nbody")), 8u);
    EXPECT_EQ(FastCgiResponseHead::HeadSize(Bytes("A: b\r\n")), 0u);
    // 12285 letters and the four closing bytes make 12289, so the end lies one byte past the limit
    // and is not found. Taking one letter away brings the total to 12288, the largest head that is
    // still found.
    std::string late(12285, 'x');
    late += "\r\n\r\n";
    EXPECT_EQ(FastCgiResponseHead::HeadSize(Bytes(late)), 0u);
    late.erase(0, 1);
    EXPECT_EQ(FastCgiResponseHead::HeadSize(Bytes(late)), 12288u);
}

namespace {

struct Step {
    std::string write;  // "" = Finish
    // In the cases below, -1 means that more output is expected, 0 that the response has all it
    // needs, and -2 that it was refused. Bytes written after completion still give 0, although
    // they are dropped.
    int result;         // of Write; ignored for Finish
};

struct SenderCase {
    const char* what;
    const char* method;
    const char* protocol;
    std::vector<Step> steps;
    std::string body;  // what the client gets after the head
    bool keepAlive;
    // The code the responder gave, -1 when it gave none, and 502 when the server answered in its
    // place. The value 502 also tells the loop below which checks apply to the row.
    int logStatus;
};

}  // namespace

// Plays the steps of each row into a new sender and looks at the output once, after the last step.
// The rows therefore fix the bytes and their order, and the result of each Write, but not at which
// step bytes become ready.
TEST(FastCgiResponseSender, FramingOfTheBody)
{
    const SenderCase cases[] = {
        {"a head in pieces is sent once, whole", "GET", "HTTP/1.1",
         {{"Content-Le", -1}, {"ngth: 5\r\n", -1}, {"\r\nhel", -1}, {"lo", 0}, {"", 0}}, "hello", true, -1},
        {"the first body bytes ride with the head", "GET", "HTTP/1.1",
         {{"Content-Length: 5\r\n\r\nhello", 0}, {"", 0}}, "hello", true, -1},
        {"bytes beyond the length are dropped and the connection closes", "GET", "HTTP/1.1",
         {{"Content-Length: 2\r\n\r\nhello", 0}, {"more", 0}, {"", 0}}, "he", false, -1},
        {"a short body closes the connection", "GET", "HTTP/1.1",
         {{"Content-Length: 9\r\n\r\nhello", -1}, {"", 0}}, "hello", false, -1},
        {"Content-Length: 0 completes at the head", "GET", "HTTP/1.1", {{"Content-Length: 0\r\n\r\n", 0}, {"", 0}},
         "", true, -1},
        {"every piece is one chunk, the end adds the closing chunk", "GET", "HTTP/1.1",
         {{"Status: 404 Gone\r\n\r\nab", -1}, {"cde", -1}, {"", 0}}, "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", true, 404},
        {"HTTP/1.0 without a length: the body as it is", "GET", "HTTP/1.0",
         {{"X: y\r\n\r\nab", -1}, {"cd", -1}, {"", 0}}, "abcd", false, -1},
        {"a script's claimed coding over a plain body: the server chunks it", "GET", "HTTP/1.1",
         {{"Transfer-Encoding: chunked\r\n\r\nplain-", -1}, {"not-chunked", -1}, {"", 0}},
         "6\r\nplain-\r\nb\r\nnot-chunked\r\n0\r\n\r\n", true, -1},
        {"the same over HTTP/1.0: the body as it is, then the close", "GET", "HTTP/1.0",
         {{"Transfer-Encoding: chunked\r\n\r\nplain-", -1}, {"not-chunked", -1}, {"", 0}}, "plain-not-chunked",
         false, -1},
        {"HEAD: no body bytes and no closing chunk", "HEAD", "HTTP/1.1",
         {{"Content-Type: text/html\r\n\r\nbody", 0}, {"more", 0}, {"", 0}}, "", true, -1},
        {"204: no body bytes", "GET", "HTTP/1.1", {{"Status: 204 No Content\r\n\r\nbody", 0}, {"", 0}}, "", false,
         204},
        {"a refused status gets the 502", "GET", "HTTP/1.1", {{"Status: 099 Odd\r\n\r\nbody", -2}}, "", false,
         502},
    };
    for (const auto& c : cases) {
        FastCgiResponseSender sender(c.method, c.protocol, true);
        for (const auto& step : c.steps) {
            if (step.write.empty()) {
                sender.Finish();
            } else {
                EXPECT_EQ(sender.Write(Bytes(step.write)), step.result) << c.what << ": " << step.write;
            }
        }
        const std::string out = Text(sender.Output());
        // The first blank line ends the HTTP head. Searching from the back would go wrong for
        // chunked rows, whose closing chunk "0\r\n\r\n" has the same four bytes at its end.
        const std::size_t end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.what;
        // The text of the 502 page is the server's own, so the row's body is not compared and the
        // status line is enough.
        if (c.logStatus == 502) {
            EXPECT_TRUE(out.starts_with("HTTP/1.1 502 ")) << c.what;
        } else {
            // Skips the four bytes of the blank line. For a chunked row what remains includes the
            // chunk sizes in hex: "plain-" has 6 bytes and gives "6", "not-chunked" has 11 and
            // gives "b".
            EXPECT_EQ(out.substr(end + 4), c.body) << c.what;
            EXPECT_EQ(out.find("HTTP/1.1 "), 0u) << c.what;
            // The first head starts at 0, so searching from 1 finds only a second one. This
            // catches a sender that puts out its head again when the responder's head arrives in
            // pieces.
            EXPECT_EQ(out.find("HTTP/1.1 ", 1), std::string::npos) << c.what << ": one head only";
        }
        // Set against what the responder announced: after a length of 9 with 5 bytes delivered, or
        // a length of 2 with more behind it, the connection must not be reused, even though the
        // surplus bytes never reach the client.
        EXPECT_EQ(sender.KeepAlive(), c.keepAlive) << c.what;
        EXPECT_EQ(sender.LogStatus(), c.logStatus) << c.what;
    }
}

// Two pieces of 4096 bytes fill 8192 without a blank line and are still accepted; the single byte
// that follows makes 8193 and brings the refusal.
TEST(FastCgiResponseSender, AHeadThatNeverEndsIsRefusedAt8193Bytes)
{
    FastCgiResponseSender sender("GET", "HTTP/1.1", true);
    const std::string piece(4096, 'x');
    EXPECT_EQ(sender.Write(Bytes(piece)), -1);
    EXPECT_EQ(sender.Write(Bytes(piece)), -1);
    // Nothing goes out while the head is incomplete. That is what leaves room for the 502, since a
    // status line already sent could not be taken back.
    EXPECT_TRUE(sender.Output().empty());
    EXPECT_EQ(sender.Write(Bytes("x")), -2);
    EXPECT_TRUE(Text(sender.Output()).starts_with("HTTP/1.1 502 "));
    EXPECT_FALSE(sender.KeepAlive());
    EXPECT_EQ(sender.LogStatus(), 502);
}

TEST(FastCgiResponseSender, EndingsOutOfOrder)
{
    {
        // Output that ends before any head: the 502, cut after its head for HEAD.
        FastCgiResponseSender sender("HEAD", "HTTP/1.1", true);
        EXPECT_EQ(sender.Write(Bytes("Content-Type: te")), -1);
        // The responder ended in the middle of a header line, so there is no head to convert and
        // Finish has to supply the answer itself.
        sender.Finish();
        const std::string out = Text(sender.Output());
        EXPECT_TRUE(out.starts_with("HTTP/1.1 502 "));
        // For HEAD the output has to stop at the blank line, because body bytes would be taken by
        // the client for the start of the next response.
        EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
        EXPECT_FALSE(sender.KeepAlive());
    }
    {
        // A broken responder after the head: no closing chunk, no keep-alive.
        FastCgiResponseSender sender("GET", "HTTP/1.1", true);
        EXPECT_EQ(sender.Write(Bytes("X: y\r\n\r\nab")), -1);
        // Finish would add the closing chunk here, and the client would take the cut body for a
        // complete one. Break leaves it out, so that the missing "0" chunk and the close show that
        // the body is cut short.
        sender.Break();
        EXPECT_FALSE(Text(sender.Output()).ends_with("0\r\n\r\n"));
        EXPECT_FALSE(sender.KeepAlive());
    }
    {
        // A failed send to the client: nothing more is produced.
        FastCgiResponseSender sender("GET", "HTTP/1.1", true);
        EXPECT_EQ(sender.Write(Bytes("X: y\r\n\r\nab")), -1);
        sender.MarkFailed();
        // The same kind of Write gave -1 before the failure; -2 now tells the caller that going on
        // is pointless.
        EXPECT_EQ(sender.Write(Bytes("cd")), -2);
        sender.Finish();
        // Output was not read before the failure, so an empty result shows that the head and the
        // first chunk, "ab", are gone as well, and that Finish adds no closing chunk.
        EXPECT_TRUE(sender.Output().empty());
        EXPECT_FALSE(sender.KeepAlive());
    }
}
