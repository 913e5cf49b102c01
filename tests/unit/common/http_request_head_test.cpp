/*
 * Exercises what a server takes from a request head: host and port out of a Host value, and the
 * way the body is delimited out of the length and transfer headers. Framing rows are raw header
 * blocks that Head turns into a RequestHttpHeader before ReadBodyFraming judges them. The last
 * test covers loopback detection, HTTP dates and HTML escaping.
 */
#include "common/HttpRequestHead.h"
#include "common/HttpText.h"
#include "common/QelNetAddress.h"

#include <gtest/gtest.h>

#include "unit/common/ByteText.h"

using namespace QelCommon;

namespace {

// The block starts directly with header fields, without a request line, and ends with an empty
// line.
RequestHttpHeader Head(std::string_view block)
{
    auto bytes = QelTest::B(block);
    return RequestHttpHeader(bytes, 0, static_cast<int>(bytes.size()));
}

}  // namespace

TEST(HttpRequestHead, ParseHost)
{
    // A result of 7 means the caller's port was left alone, as with a missing or non-numeric port.
    // A number out of range, such as 99999 or -1, sets 0 instead. Brackets around an IPv6 host are
    // removed.
    struct Case { std::string_view value; std::string_view host; int32_t port; } cases[] = {
        {"example.org", "example.org", 7},
        {"example.org:8080", "example.org", 8080},
        {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", 7},
        {"[fe80::1]:x", "fe80::1", 7},
        {"a:99999", "a", 0},
        {"a:-1", "a", 0},
        {"a:abc", "a", 7},
        {":81", "", 81},
        {"127.0.0.1:", "127.0.0.1", 7},
    };
    for (const auto& c : cases) {
        std::string host;
        int32_t port = 7;
        HttpRequestHead::ParseHost(c.value, host, port);
        EXPECT_EQ(host, c.host) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
    }
}

TEST(HttpRequestHead, BodyFraming)
{
    using E = HttpRequestHead::FramingError;
    // The largest accepted length is the signed 64-bit maximum; one more is an error, as is any
    // sign. "gzip, chunked" is no error, yet does not count as chunked.
    struct Case {
        std::string_view block;
        E error;
        int64_t length;  // -1: none
        bool chunked;
    } cases[] = {
        {"Host: a\r\n\r\n", E::None, -1, false},
        {"Content-Length: 0\r\n\r\n", E::None, 0, false},
        {"Content-Length: 9223372036854775807\r\n\r\n", E::None, 9223372036854775807, false},
        {"Content-Length: 9223372036854775808\r\n\r\n", E::BadContentLength, -1, false},
        {"Content-Length: 12x\r\n\r\n", E::BadContentLength, -1, false},
        {"Content-Length: -1\r\n\r\n", E::BadContentLength, -1, false},
        {"Content-Length: +1\r\n\r\n", E::BadContentLength, -1, false},
        {"Transfer-Encoding: chunked\r\n\r\n", E::None, -1, true},
        {"Transfer-Encoding: Chunked \r\n\r\n", E::None, -1, true},
        {"Transfer-Encoding: gzip, chunked\r\n\r\n", E::None, -1, false},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", E::TransferEncodingWithContentLength, -1, true},
    };
    for (const auto& c : cases) {
        HttpRequestHead::BodyFraming f;
        EXPECT_EQ(HttpRequestHead::ReadBodyFraming(Head(c.block), f), c.error) << c.block;
        // After an error only the error code is checked; the row's length and chunked columns are
        // not compared.
        if (c.error != E::None)
            continue;
        // The -1 stands for an absent header, which must stay distinct from a length of 0.
        EXPECT_EQ(f.ContentLength.value_or(-1), c.length) << c.block;
        EXPECT_EQ(f.IsChunked(), c.chunked) << c.block;
    }
}

TEST(HttpRequestHead, LoopbackAndTexts)
{
    EXPECT_TRUE(QelNetAddressHelper::IsLoopback(QelNetAddress(0x0100007Fu, 1)));
    EXPECT_TRUE(QelNetAddressHelper::IsLoopback(QelNetAddress(0x0500007Fu, 1)));
    EXPECT_FALSE(QelNetAddressHelper::IsLoopback(QelNetAddress(0x0100000Au, 1)));
    EXPECT_TRUE(QelNetAddressHelper::IsLoopback(QelNetAddress(std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 0x0100}, 1)));
    EXPECT_FALSE(QelNetAddressHelper::IsLoopback(QelNetAddress(std::string("/tmp/x.sock"))));

    // 784887151 is 9084 days of 86400 seconds plus 29551 seconds, and that rest is 8:12:31.
    EXPECT_EQ(HttpText::HttpDate(std::chrono::sys_seconds(std::chrono::seconds(784887151))),
              "Tue, 15 Nov 1994 08:12:31 GMT");
    // The ampersands that escaping itself adds must not be escaped again, or &lt; would become
    // &amp;lt;.
    EXPECT_EQ(HttpText::HtmlEscape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}
