/*
 * Checks how a request head becomes request fields: the path verdict, the start of the query
 * string, and what the header block says about framing, host, connection reuse, caching and the
 * client's address. Many tests are tables of inputs and expected results, run in a loop that
 * prints the input of a failing row. The header tests feed a complete head through Parse into a
 * RequestData and then read its fields. ApplyRealIp comes after parsing, as it works on the parsed
 * headers, and Clear has to bring a used object back to the state of a new one.
 */
#include "httpd/connection/RequestData.h"
#include "httpd/intake/RequestPreprocessor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

using namespace QelHttpd;
using Verdict = RequestPreprocessor::PathVerdict;

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Parses the header block of a head that starts with "GET / HTTP/1.x\r\n".
void Parse(RequestData& r, const std::string& head)
{
    // The whole buffer is passed on, request line included. The tests by HTTP version need this,
    // since Parse gives the version in no other way.
    const auto buf = Bytes(head);
    // The header block starts after the first line end: in "GET / HTTP/1.1\r\n" that is found at
    // 14, so the offset is 16. The head must therefore contain a line end.
    const int offset = static_cast<int>(head.find("\r\n")) + 2;
    r.ParseHttpHeader(buf, offset, static_cast<int>(head.size()) - offset);
}

}  // namespace

// Percent escapes are decoded before the path is split, and a backslash counts as a slash. So
// "/a%2f..%2f..%2fx" is read as "/a/../../x": the first ".." removes "a", the second would climb
// above the root, and the path is Unsafe. Empty segments and "." vanish, "..." acts like "..", and
// four dots are refused, as are the rows with a colon. A closing slash survives, but "/a/b/.."
// gives "/a" without one.
TEST(TryGetSafePath, Table)
{
    const struct {
        std::string in;
        Verdict verdict;
        // Compared only for Safe rows; in the others the empty string is just a filler.
        std::string out;
    } cases[] = {
        {"", Verdict::Safe, "/"},
        {"/", Verdict::Safe, "/"},
        {"/a/b.html", Verdict::Safe, "/a/b.html"},
        {"/a/./b/", Verdict::Safe, "/a/b/"},
        {"//a///b", Verdict::Safe, "/a/b"},
        {"/a/../b", Verdict::Safe, "/b"},
        {"/a/.../b", Verdict::Safe, "/b"},
        {"/a/b/..", Verdict::Safe, "/a"},
        {"/a/..", Verdict::Safe, "/"},
        {"/..", Verdict::Unsafe, ""},
        {"/a/../../etc/passwd", Verdict::Unsafe, ""},
        {"/%2e%2e/etc/passwd", Verdict::Unsafe, ""},
        {"/a/%2E%2E/%2e%2e/x", Verdict::Unsafe, ""},
        {"/a%2f..%2f..%2fx", Verdict::Unsafe, ""},
        {"\\..\\x", Verdict::Unsafe, ""},
        {"/a\\b", Verdict::Safe, "/a/b"},
        {"/a/..../b", Verdict::Unsafe, ""},
        {"/c:/windows", Verdict::Unsafe, ""},
        {"/x/HTTP:/y", Verdict::Unsafe, ""},
        {"/x/https:/y", Verdict::Unsafe, ""},
        {"/file:/y", Verdict::Unsafe, ""},
        {"/?x", Verdict::Unsafe, ""},
        {"a/b", Verdict::Unsafe, ""},
        {"%2fa", Verdict::Safe, "/a"},
        // Overlong UTF-8 stays bytes: it never becomes '.' or '/'.
        {"/%c0%ae%c0%ae/x", Verdict::Safe, "/%c0%ae%c0%ae/x"},
        // Decoded segments are encoded again; a blank as %20, '+' kept apart.
        {"/a%20b.txt", Verdict::Safe, "/a%20b.txt"},
        {"/a%2fb/c%20d/", Verdict::Safe, "/a/b/c%20d/"},
        {"/c%2b%2b%20notes.html", Verdict::Safe, "/c%2b%2b%20notes.html"},
        {"/c++ notes.html", Verdict::Safe, "/c++ notes.html"},
        // Decoded NUL and control bytes are told apart (400, not 403).
        {"/a%00.txt", Verdict::ControlByte, ""},
        {"/a%0d%0aX: y", Verdict::ControlByte, ""},
        {"/a%7f", Verdict::ControlByte, ""},
        {"/a%09b", Verdict::ControlByte, ""},
    };
    for (const auto& c : cases) {
        // No row expects "?", so a Safe verdict that leaves the output untouched fails the
        // comparison.
        std::string out = "?";
        EXPECT_EQ(RequestPreprocessor::CheckPath(c.in, out), c.verdict) << c.in;
        std::string tried;
        // The yes-or-no form must agree with CheckPath; Unsafe and ControlByte both come out as
        // false here.
        EXPECT_EQ(RequestPreprocessor::TryGetSafePath(c.in, tried), c.verdict == Verdict::Safe) << c.in;
        if (c.verdict == Verdict::Safe) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// The result is the position of the first literal '?', or -1 without one. An encoded question mark
// is refused in the path part, even when a literal one follows, but is plain data inside the
// query: "/a?b=%3f" gives 2.
TEST(RequestPreprocessor, QueryStringIndex)
{
    EXPECT_EQ(RequestPreprocessor::QueryStringIndex({}), -1);
    EXPECT_EQ(RequestPreprocessor::QueryStringIndex(Bytes("/a")), -1);
    EXPECT_EQ(RequestPreprocessor::QueryStringIndex(Bytes("/a?b=%3f")), 2);
    EXPECT_THROW(RequestPreprocessor::QueryStringIndex(Bytes("/a%3fb?c")), IllegalRequestError);
    EXPECT_THROW(RequestPreprocessor::QueryStringIndex(Bytes("/a%3F")), IllegalRequestError);
}

// A length is made of digits alone, so signs, hex and inner blanks are refused, while leading
// zeros pass and "007" is 7. Repeated equal lengths count as one, but different ones are refused.
// Twenty nines exceed an int64_t, whose largest value has 19 digits. A length together with a
// transfer coding is refused in either order.
TEST(RequestData, FramingTable)
{
    const struct {
        std::string headers;
        bool bad;
        // Read only for rows that parse; bad rows stop at the exception.
        int64_t length;
        bool transferEncoding;
    } cases[] = {
        {"", false, 0, false},
        {"Content-Length: 12\r\n", false, 12, false},
        {"Content-Length: 0\r\n", false, 0, false},
        {"Content-Length: 007\r\n", false, 7, false},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", false, 5, false},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", true, 0, false},
        {"Content-Length: -1\r\n", true, 0, false},
        {"Content-Length: +5\r\n", true, 0, false},
        {"Content-Length: 5x\r\n", true, 0, false},
        {"Content-Length: 0x10\r\n", true, 0, false},
        {"Content-Length: 1 2\r\n", true, 0, false},
        {"Content-Length: 99999999999999999999\r\n", true, 0, false},
        {"Transfer-Encoding: chunked\r\n", false, 0, true},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", true, 0, false},
        {"Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n", true, 0, false},
        // A broken header table is refused too.
        {"Bad Name: x\r\n", true, 0, false},
        {"NoColon\r\n", true, 0, false},
    };
    for (const auto& c : cases) {
        // A new object for each row, so no length or flag carries over from the row before.
        RequestData r;
        const std::string head = "POST / HTTP/1.1\r\n" + c.headers + "\r\n";
        if (c.bad) {
            EXPECT_THROW(Parse(r, head), BadRequestError) << c.headers;
            continue;
        }
        EXPECT_NO_THROW(Parse(r, head)) << c.headers;
        EXPECT_EQ(r.ContentLength, c.length) << c.headers;
        EXPECT_EQ(r.HasTransferEncoding, c.transferEncoding) << c.headers;
        // A body of unknown end never leaves the connection open.
        if (c.transferEncoding) {
            EXPECT_FALSE(r.KeepAlive);
        }
    }
}

// A transfer coding an HTTP/1.0 peer cannot have sent, or chunked named
// twice (on one line or on identical lines, which the table folds into
// one), is refused like any other ambiguous framing.
TEST(RequestData, TransferEncodingRefusals)
{
    // Names and values are matched without regard to case, and the two chunked lines need not be
    // neighbours, as the X-A row shows. The last row repeats chunked in an unrelated header, which
    // must not count.
    const struct {
        const char* version;
        const char* headers;
        bool bad;
    } cases[] = {
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", false},
        {"HTTP/1.0", "Transfer-Encoding: chunked\r\n", true},
        {"HTTP/1.0", "Transfer-Encoding: gzip\r\n", true},
        {"HTTP/1.0", "Content-Length: 3\r\n", false},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
        {"HTTP/1.1", "transfer-encoding: Chunked\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n", true},
        {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", true},
        {"HTTP/1.1", "Transfer-Encoding: chunked,\t CHUNKED\r\n", true},
        // One chunked among other codings: for the responder to judge (the
        // bridge answers 501).
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\nX-Chunked: chunked, chunked\r\n", false},
    };
    for (const auto& c : cases) {
        RequestData r;
        const std::string head = std::string("POST / ") + c.version + "\r\n" + c.headers + "\r\n";
        if (c.bad)
            EXPECT_THROW(Parse(r, head), BadRequestError) << c.version << " " << c.headers;
        else
            EXPECT_NO_THROW(Parse(r, head)) << c.version << " " << c.headers;
    }
}

// An unusable port does not refuse the request: the host is kept and the port reads 0, as with
// 70000, which is above 65535. For an IPv6 address the brackets are taken off, and only a colon
// after the closing bracket starts a port.
TEST(RequestData, HostForms)
{
    const struct {
        std::string value;
        std::string host;
        int32_t port;
    } cases[] = {
        {"example.com", "example.com", 0},
        {"example.com:8080", "example.com", 8080},
        {"example.com:70000", "example.com", 0},
        {"example.com:-1", "example.com", 0},
        {"example.com:abc", "example.com", 0},
        {"[::1]", "::1", 0},
        {"[::1]:8080", "::1", 8080},
        {"[fe80::1:2]:443", "fe80::1:2", 443},
        {"127.0.0.1:81", "127.0.0.1", 81},
    };
    for (const auto& c : cases) {
        RequestData r;
        Parse(r, "GET / HTTP/1.1\r\nHost: " + c.value + "\r\n\r\n");
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(r.Host) << c.value;
        EXPECT_EQ(*r.Host, c.host) << c.value;
        EXPECT_EQ(r.Port, c.port) << c.value;
    }
    // A missing Host is no parse error, even for HTTP/1.1; the field just stays empty.
    RequestData none;
    Parse(none, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(none.Host);
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to stay open. Case
// does not matter, but "keep-alive, x" does not keep an HTTP/1.0 connection open. Upgrade leaves
// the HTTP/1.1 default in place.
TEST(RequestData, KeepAliveByVersionAndConnection)
{
    const struct {
        std::string head;
        bool keepAlive;
        bool upgrade;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\n\r\n", false, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, x\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", true, true},
    };
    for (const auto& c : cases) {
        RequestData r;
        Parse(r, c.head);
        EXPECT_EQ(r.KeepAlive, c.keepAlive) << c.head;
        EXPECT_EQ(r.Upgrade, c.upgrade) << c.head;
    }
}

TEST(RequestData, ExpectEtagAndGzip)
{
    RequestData r;
    Parse(r, "GET / HTTP/1.1\r\nExpect: 100-Continue\r\nIf-None-Match: W/\"abc\"\r\n\r\n");
    EXPECT_TRUE(r.Have_100_Continue());
    // The weak mark W/ and the quotes are stripped. The fallback "-" makes a missing tag fail the
    // comparison.
    EXPECT_EQ(r.Etag().value_or("-"), "abc");

    // The coding must be named exactly, so "x-gzip" does not count. A weight of zero, however many
    // decimals it has, rules gzip out, and so does a weight that is not a number.
    const struct {
        std::string value;
        bool gzip;
    } cases[] = {
        {"gzip", true},       {"deflate, GZIP", true},  {"gzip;q=0.5", true}, {"gzip; q=1", true},
        {"gzip;q=0", false},  {"gzip;q=0.000", false},  {"gzip;q=0.0", false}, {"compress", false},
        {"x-gzip", false},    {"br, deflate", false},   {"gzip;q=abc", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequestData::GetCanGzip(c.value), c.gzip) << c.value;
}

TEST(RequestData, IfModifiedSince)
{
    RequestData r;
    Parse(r, "GET / HTTP/1.1\r\nIf-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n");
    // Seconds since 1970 in UTC: 9084 days of 86400 seconds plus 29551 seconds for 08:12:31.
    EXPECT_EQ(r.LastModifyTime(), 784887151);
    RequestData bad;
    Parse(bad, "GET / HTTP/1.1\r\nIf-Modified-Since: yesterday\r\n\r\n");
    // A date that cannot be read gives 0 and does not fail the request.
    EXPECT_EQ(bad.LastModifyTime(), 0);
}

TEST(RequestData, RealIpOnlyFromLoopbackPeers)
{
    // Addresses are handed over in network byte order: htonl converts the constant, and inet_addr
    // already returns that order.
    const QelCommon::QelNetAddress loop(htonl(INADDR_LOOPBACK), 5000);
    const QelCommon::QelNetAddress remote(inet_addr("192.0.2.7"), 5000);
    ASSERT_TRUE(RequestData::IsLoopback(loop));
    ASSERT_FALSE(RequestData::IsLoopback(remote));
    std::array<uint16_t, 8> v6{};
    // Setting the last of the eight 16-bit words to 1 makes the address ::1.
    v6[7] = htons(1);
    EXPECT_TRUE(RequestData::IsLoopback(QelCommon::QelNetAddress(v6, 1)));

    const std::string head = "GET / HTTP/1.1\r\nX-Real-IP: 203.0.113.9\r\n\r\n";
    RequestData viaProxy;
    Parse(viaProxy, head);
    // A loopback peer may speak for another client, so the address it sent is kept.
    viaProxy.ApplyRealIp(loop);
    EXPECT_EQ(viaProxy.Headers.Item("X-Real-IP").value_or(""), "203.0.113.9");

    RequestData direct;
    Parse(direct, head);
    // Any other peer has the header replaced by its own address.
    direct.ApplyRealIp(remote);
    EXPECT_EQ(direct.Headers.Item("X-Real-IP").value_or(""), remote.Address);

    RequestData plain;
    Parse(plain, "GET / HTTP/1.1\r\n\r\n");
    // Without the header, even a loopback peer's own address is filled in, so later readers find a
    // value in both cases.
    plain.ApplyRealIp(loop);
    EXPECT_EQ(plain.Headers.Item("X-Real-IP").value_or(""), loop.Address);
}

// A connection reuses its request object: a cleared one reads the next head
// exactly as a new one would, nothing of the last request left over.
TEST(RequestData, ClearedParsesLikeNew)
{
    // The first head sets a port, a length, an upgrade and version 1.0. The next head has none of
    // these, so a leftover shows up as a difference from the fresh object.
    RequestData reused;
    Parse(reused, "GET / HTTP/1.0\r\nHost: [::1]:8080\r\nConnection: keep-alive, Upgrade\r\n"
                  "Content-Length: 12\r\nX-Long-Header-Name: a value well past the short-string size \xc3\xa9\r\n\r\n");
    // Parsing the header block does not fill these fields, as the fresh object shows below, so
    // they are set by hand to give Clear something to remove.
    reused.Method = "POST";
    reused.Path = "/some/long/path/that/is/not/short.html";
    reused.PhysicalFile = "/srv/www/some/long/path/that/is/not/short.html";
    reused.QueryString = "a=1";
    reused.PhysicalStat = FileStat{};
    reused.BodyRead = true;
    reused.LastModifyTime();
    reused.Clear();

    const std::string next = "GET / HTTP/1.1\r\nHost: example.org\r\nIf-Modified-Since: bad\r\n\r\n";
    RequestData fresh;
    Parse(fresh, next);
    Parse(reused, next);
    for (RequestData* r : {&fresh, &reused}) {
        EXPECT_TRUE(r->Method.empty() && r->Path.empty() && r->PhysicalFile.empty() && r->QueryString.empty());
        EXPECT_FALSE(r->PhysicalStat.has_value());
        EXPECT_FALSE(r->BodyRead);
    }
    // The loop below runs only to the fresh count, so a surplus header left in the reused object
    // is caught here.
    EXPECT_EQ(reused.Headers.Count(), fresh.Headers.Count());
    for (int i = 0; i < fresh.Headers.Count(); ++i)
        EXPECT_EQ(reused.Headers.Item(i), fresh.Headers.Item(i));
    EXPECT_EQ(reused.Host, fresh.Host);
    EXPECT_EQ(reused.Port, fresh.Port);
    EXPECT_EQ(reused.ContentLength, fresh.ContentLength);
    EXPECT_EQ(reused.KeepAlive, fresh.KeepAlive);
    EXPECT_EQ(reused.Upgrade, fresh.Upgrade);
    EXPECT_EQ(reused.IsHttp11, fresh.IsHttp11);
    EXPECT_EQ(reused.LastModifyTime(), fresh.LastModifyTime());
    // Clearing must not leave the request without a log record.
    ASSERT_NE(reused.AccessLogRecord, nullptr);
}

// Header bytes above 0x7F read as '?', as they always did.
TEST(RequestData, NonAsciiHeaderBytesReadAsQuestionMarks)
{
    RequestData r;
    // The last letter is two bytes in UTF-8, and each byte is replaced by itself, hence two
    // question marks.
    Parse(r, "GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n");
    EXPECT_EQ(r.Headers.Item("X-Name"), std::optional<std::string_view>("caf??"));
}
