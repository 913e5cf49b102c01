/*
 * Checks the byte-level helpers that HTTP parsing rests on, mostly with tables of inputs and
 * expected results. The tests climb from single values and byte searches to line walking, header
 * lookup and whole header blocks, then turn to IPv4 addresses and ranges and to text encodings.
 * Much of what they fix is positions: whether an index counts from the buffer or from an offset,
 * and which value (-1, 0 or an empty result) reports that nothing was found. Output variables are
 * often seeded with odd values, so that a function that forgets to write them is noticed.
 */
#include "common/QelFuncsBytes.h"

#include <gtest/gtest.h>

#include "unit/common/ByteText.h"

namespace F = QelCommon::QelFuncs;
using QelCommon::HttpNameValues;
using QelCommon::TextEncoding;
using QelTest::B;
using QelTest::S;
using namespace std::literals;

TEST(QelFuncsBytes, SmallValues)
{
    // The first character lands in the lowest byte: 'H' is 0x48 and ends the number, while the
    // final '1' (0x31) leads it. The four-byte form gives the lower half of the same value.
    EXPECT_EQ(F::GetAsciiStringAsLong("HTTP/1.1"), 0x312E312F50545448LL);
    EXPECT_EQ(F::GetAsciiStringAsInt("HTTP"), 0x50545448);
    EXPECT_THROW(F::GetAsciiStringAsLong(""), std::invalid_argument);
    EXPECT_TRUE(F::BytesComparison(B("abc"), B("abc")));
    EXPECT_FALSE(F::BytesComparison(B("abc"), B("abd")));
    EXPECT_FALSE(F::BytesComparison(B("abc"), B("ab")));
    EXPECT_EQ(F::UIntReverse(0x0100007Fu), 0x7F000001u);
    EXPECT_EQ(F::ULongSwap(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(F::CountBits(0xF0F0ull), 8);
    EXPECT_TRUE(F::IsDefault(0));
    EXPECT_FALSE(F::IsDefault(std::string("x")));
    EXPECT_EQ(S(F::JoinBytes(B("ab"), B("cd"))), "abcd");
    EXPECT_EQ(S(F::JoinBytes(B(""), B("cd"))), "cd");
    // Two lowercase hex digits per byte, with a leading zero, so 0x01 becomes "01" and the length
    // is twice the input's.
    EXPECT_EQ(F::GetStringToken(B("\x01\xAB\xFF"sv)), "01abff");
    EXPECT_EQ(F::OctetText(0), "0");
    EXPECT_EQ(F::OctetText(255), "255");
    EXPECT_EQ(F::OctetText(42), "42");
}

TEST(QelFuncsBytes, IsNumericAcceptsDigitsOfAnyScript)
{
    // The text is judged by decoded characters, not bytes. Signs, blanks and an empty text are
    // refused, so a true result means at least one digit and nothing else.
    struct Case { std::string_view text; bool numeric; } cases[] = {
        {"0123", true}, {"", false}, {"12a", false}, {"-1", false}, {" 1", false},
        {"\xD9\xA3\xD9\xA4", true},   // Arabic-Indic 3 4
        {"\xEF\xBC\x95", true},       // fullwidth 5
        {"1\xE0\xA5\xAA", true},      // 1 and Devanagari 4
        {"\xC2\xBD", false},          // one half is not a digit
        {"\xD9", false},              // cut-off character
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::IsNumeric(c.text), c.numeric) << c.text;
}

TEST(QelFuncsBytes, ByteSearch)
{
    // Positions for the tables below: 'H' is at 2, the first 'L' at 4, the first 'o' at 6, the
    // second word at 8, and the last 'o' at 12, which makes 13 bytes.
    auto hay = B("xxHeLLo hello");
    // len is a window counted from start and may reach past the buffer, as 100 does. A match must
    // lie wholly inside it: "hello" at 8 needs bytes up to 12, so a window of 12 misses it and one
    // of 13 finds it. A negative start and an empty pattern give -1.
    struct Case { std::string_view m; int start; int len; bool ignoreCase; int expected; } cases[] = {
        {"hello", 0, 100, false, 8},
        {"hello", 0, 100, true, 2},
        {"HELLO", 3, 100, true, 8},
        {"hello", 0, 12, false, -1},   // window ends one byte short
        {"hello", 0, 13, false, 8},    // pattern fills the window's end
        {"hello", 9, 100, false, -1},
        {"hello", -1, 100, false, -1},
        {"", 0, 100, false, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::BytesIndexOf(hay, c.m, c.start, c.len, c.ignoreCase), c.expected) << c.m << " " << c.start;
    EXPECT_EQ(F::BytesIndexOf(hay, B("lo"), 0, 100, false), 11);

    // Here a byte matches if it equals one of the given characters. "ol" skips the capital L's and
    // stops at the 'o' at 6, while ignoring case stops at 4. Unlike the pattern search above, a
    // negative start is accepted and the search begins at 0.
    struct OrCase { std::string_view chars; int start; int len; bool ignoreCase; int expected; } orCases[] = {
        {"ol", 0, 100, false, 6},
        {"OL", 0, 100, true, 4},
        {"L", 0, 100, false, 4},
        {"z", 0, 100, false, -1},
        {"x", -5, 100, false, 0},
        {"x", 14, 100, false, -1},
        {"h", 3, 0, false, -1},
        {"", 0, 100, false, -1},
    };
    for (const auto& c : orCases)
        EXPECT_EQ(F::BytesIndexOfOrChar(hay, c.chars, c.start, c.len, c.ignoreCase), c.expected) << c.chars;
}

TEST(QelFuncsBytes, GetLineWalksCrLfLines)
{
    // next is where the following line starts, and 0 means there is none. A caller walking a
    // buffer therefore has to stop at 0, since using it as an offset would read the same line
    // again.
    int next = -1;
    auto bytes = B("A\r\nB");
    EXPECT_EQ(S(F::GetLine(bytes, next)), "A");
    EXPECT_EQ(next, 3);
    EXPECT_EQ(S(F::GetLine(bytes.subspan(3), next)), "B");
    EXPECT_EQ(next, 0);
    // An empty line inside the buffer and one at its end both return nothing; next tells them
    // apart, 2 here and 0 below.
    EXPECT_TRUE(F::GetLine(B("\r\nx"), next).empty());
    EXPECT_EQ(next, 2);
    EXPECT_TRUE(F::GetLine(B("\r\n"), next).empty());
    EXPECT_EQ(next, 0);
    EXPECT_EQ(S(F::GetLine(B("ab\r\n"), next)), "ab");
    EXPECT_EQ(next, 0);
    EXPECT_EQ(S(F::GetLine(B("a\rb\r"), next)), "a\rb\r");  // no CR LF pair
    EXPECT_EQ(next, 0);
    // Offset form: nextIndex relative to the offset; bad ranges give nothing.
    auto head = B("zzGET /\r\nHost: a\r\n");
    // The range is bytes 2 to 17, exactly the rest of the 18-byte buffer. "GET /" and its CR LF
    // take 7 bytes, so next is 7, which is index 9 of the whole buffer. A size of 17 would reach
    // one byte too far and is refused.
    EXPECT_EQ(S(F::GetLine(head, 2, 16, next)), "GET /");
    EXPECT_EQ(next, 7);
    EXPECT_TRUE(F::GetLine(head, 2, 17, next).empty());
    EXPECT_EQ(next, 0);
    EXPECT_TRUE(F::GetLine(head, 2, 0, next).empty());
}

TEST(QelFuncsBytes, FindKeyValueLine)
{
    // The request line takes 14 bytes plus CR LF, so "Host" starts at 16. "XHost" contains the
    // name too, but a match has to begin a line.
    auto head = B("GET / HTTP/1.1\r\nHost: a.b\r\nXHost: c\r\n\r\n");
    int start = -1, size = -1;
    ASSERT_TRUE(F::FindKeyValueLine(head, "Host", 0, static_cast<int>(head.size()), start, size));
    EXPECT_EQ(start, 16);
    EXPECT_EQ(size, 11);  // "Host: a.b\r\n"
    EXPECT_FALSE(F::FindKeyValueLine(head, "host", 0, static_cast<int>(head.size()), start, size));  // exact case
    // Starting at 17 skips the 'H', and the remaining "XHost" line must not be taken for "Host".
    EXPECT_FALSE(F::FindKeyValueLine(head, "Host", 17, static_cast<int>(head.size()) - 17, start, size));
    EXPECT_FALSE(F::FindKeyValueLine(head, "Host", 0, 8, start, size));  // too short for the name
    EXPECT_FALSE(F::FindKeyValueLine(head, "Host", 0, 1000, start, size));  // range outside the buffer
    EXPECT_FALSE(F::FindKeyValueLine(B("x\r\nHost: a"), "Host", 0, 10, start, size));  // no line end
}

TEST(QelFuncsBytes, HeaderValues)
{
    // The header names vary in case, in blanks before the colon and in emptiness, so a lookup has
    // to tolerate the first two and choose between the two "Empty" lines.
    auto head = B("GET / HTTP/1.1\r\ncontent-length  : 12\r\nEmpty:\r\nEmpty: later\r\nBlank:   \r\nX: \xC3\xA9 \r\n\r\n");
    const int n = static_cast<int>(head.size());
    struct Case { std::string_view name; std::string_view value; } cases[] = {
        {"Content-Length", "12"},
        {"CONTENT-LENGTH", "12"},
        {"Empty", "later"},  // the empty one is passed over
        {"Blank", ""},       // only blanks: no value
        {"X", "\xC3\xA9 "},  // trailing blanks stay
        {"Missing", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(F::GetHandleValue(head, c.name, n)), c.value) << c.name;
    EXPECT_EQ(F::GetHttpHeaderValue(head, "Content-Length", n), "12");
    EXPECT_EQ(F::GetHttpHeaderValue(head, "X", n), "?? ");                      // ASCII reading: one ? per byte
    EXPECT_EQ(F::GetHttpHeaderValue(head, "X", 0, n), "\xC3\xA9 ");              // UTF-8 reading
    EXPECT_EQ(F::GetHttpHeaderValue(head, "X", 0, n, TextEncoding::Ascii), "?? ");
    // 16 bytes cover just the request line, so the header lies outside the searched range.
    EXPECT_EQ(F::GetHttpHeaderValue(head, "Content-Length", 0, 16), "");        // shorter than the line
    EXPECT_EQ(F::GetHttpHeaderValue(head, "Content-Length", 0, n + 1), "");     // range outside the buffer
    // The name has 14 characters, so the least length is 17 and 16 is refused before a search.
    EXPECT_EQ(F::GetHttpHeaderValue(head, "Content-Length", 16), "");           // findLen below name + 3
}

TEST(QelFuncsBytes, SplitHttpHandle)
{
    auto head = B("GET / HTTP/1.1\r\nHost:  a \r\nAccept: x\r\nhost: b\r\n:nothing\r\nNoColon\r\nEmpty:\r\n\r\n");
    auto nvc = F::SplitHttpHandle(head, 0);
    ASSERT_TRUE(nvc);
    // The request line and "NoColon" hold no colon and ":nothing" has no name, so they are left
    // out. The two Host lines merge under the first spelling, which leaves Host, Accept and Empty
    // in order of appearance.
    ASSERT_EQ(nvc->Count(), 3u);
    EXPECT_EQ(nvc->Entries()[0].Name, "Host");
    EXPECT_EQ(nvc->Entries()[0].Values, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(nvc->Entries()[1].Name, "Accept");
    EXPECT_EQ(nvc->Entries()[2].Name, "Empty");
    EXPECT_EQ(nvc->First("empty"), "");
    // Without a single usable header the result is null rather than an empty collection, so
    // callers must test it.
    EXPECT_FALSE(F::SplitHttpHandle(B("x"), 0));
    // A given size ends the scan; at most 60 lines are read.
    auto two = F::SplitHttpHandle(head, 27);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->Count(), 1u);
    std::string many;
    for (int i = 0; i < 70; ++i)
        many.append("H").append(std::to_string(i)).append(": v\r\n");
    // The names H0 to H69 are distinct, so the count equals the number of lines read.
    EXPECT_EQ(F::SplitHttpHandle(B(many), 0)->Count(), 60u);
    // Encoded form.
    auto gbk = F::SplitHttpHandle(B("Name: \xD6\xD0\r\n"), TextEncoding::GBK);
    ASSERT_TRUE(gbk);
    EXPECT_EQ(gbk->First("name"), "\xE4\xB8\xAD");
}

TEST(QelFuncsBytes, SplitHttpHandleLine)
{
    using P = F::HeadLinePos;
    // A result holds the line start, its colon and its CR, counted from the buffer's start and not
    // from the offset. "A: 1" starts at 2, has its colon at 3 and its CR at 6.
    auto block = B("zzA: 1\r\nBB:2\r\nNoColon\r\nC: 3\r\n\r\n");
    auto lines = F::SplitHttpHandleLine(block, 2, static_cast<int>(block.size()) - 2);
    // The line without ':' runs on into the next one.
    std::vector<P> expected{{2, 3, 6}, {8, 10, 12}, {14, 24, 27}};
    EXPECT_EQ(lines, expected);
    // Six bytes would hold "A: 1" with its line end, yet so short a range gives no lines.
    EXPECT_TRUE(F::SplitHttpHandleLine(block, 2, 6).empty());
    EXPECT_TRUE(F::SplitHttpHandleLine(block, 2, 1000).empty());
    // A lone CR after the colon ends the scan.
    auto cut = F::SplitHttpHandleLine(B("A: 1\r\nB: 2\rC: 3\r\n"), 0, 17);
    EXPECT_EQ(cut, (std::vector<P>{{0, 1, 4}}));
}

TEST(QelFuncsBytes, JoinHttpHandleLeavesOutUnsafePairs)
{
    // The result is the first line, the headers and an empty line. An empty first line becomes
    // "/", and a first line that already ends in CR LF does not get a second one.
    HttpNameValues nvc;
    EXPECT_EQ(F::JoinHttpHandle(nvc, "GET / HTTP/1.1"sv), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(F::JoinHttpHandle(nvc, ""sv), "/\r\n\r\n");
    EXPECT_EQ(F::JoinHttpHandle(nvc, "HTTP/1.1 200 OK\r\n"sv), "HTTP/1.1 200 OK\r\n\r\n");
    nvc.Add("Set-Cookie", "a=1");
    nvc.Add("Content-Type", "text/html");
    nvc.Add("set-cookie", "b=2");
    nvc.Add("X-Evil", "v\r\nInjected: yes");
    nvc.Add("Bad Name", "v");
    nvc.Add("X-Nul", "a\0b"sv);
    nvc.Add("X-Utf", "\xC3\xA9t\xC3\xA9");
    // Both cookies come out next to each other, since the names differ by case alone and share an
    // entry, but they stay separate lines. A CR LF or NUL in a value, or a blank in a name, drops
    // the whole header; otherwise "Injected: yes" would become a header of its own. The accented
    // letter turns into one '?' although it has two bytes.
    EXPECT_EQ(F::JoinHttpHandle(nvc, "HTTP/1.1 200 OK"sv),
              "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Type: text/html\r\nX-Utf: ?t?\r\n\r\n");
    auto bytes = F::JoinHttpHandle(nvc, B(""));
    EXPECT_EQ(S(bytes).substr(0, 3), "/\r\n");
}

TEST(QelFuncsBytes, HeadSizeIsAlwaysTheFirstEmptyLine)
{
    // 19 bytes of request line, 15 of Host and 2 of the empty line make the 36 expected below.
    std::string head = "GET /abc HTTP/1.1\r\nHost: example\r\n\r\n";  // 36 bytes
    std::string two = head + head;
    // The result counts the empty line's CR LF, so it is also the index where the body begins; 0
    // means the head is not complete. In the last row the stray CR at 16 must not hide the real
    // end: CR LF CR LF starts at 17 and ends at 21.
    struct Case { std::string input; bool lastTest; int expected; } cases[] = {
        {std::string(17, 'a'), false, 0},
        {head, false, 36},
        {head + "body bytes", false, 36},
        {head + "body", true, 36},
        {two, true, 36},  // a pipelined second request is not swallowed
        {two, false, 36},
        {"GET / HTTP/1.1\r\nHost: x\r\n", true, 0},
        {"GET / HTTP/1.1\r\n\r\r\n\r\n", false, 21},
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::GetHttpHandleSize(B(c.input), c.lastTest), c.expected) << c.input;
    // The size limits the search: 35 bytes stop one short of the final LF, and 36 just hold it.
    EXPECT_EQ(F::GetHttpHandleSize(B(two), 35, false), 0);
    EXPECT_EQ(F::GetHttpHandleSize(B(two), 36, false), 36);
    EXPECT_EQ(F::GetHttpHandleSize(B(two), 17, false), 0);
    EXPECT_EQ(F::GetHttpHandleSize(B("\r\n\r\n").data(), 4, true), 4);  // the pointer form needs 4 bytes only
    EXPECT_EQ(F::GetHttpHandleSize(B("a\r\n\r").data(), 4, false), 0);
    EXPECT_EQ(F::GetHttpHandleSize(nullptr, 10, false), 0);
}

TEST(QelFuncsBytes, DottedAddresses)
{
    // The first octet sits in the lowest byte, which is network order in memory on a little-endian
    // machine. UIntReverse turns it into host order, with 127 on top.
    uint32_t loop = F::IpAddressToNetAddress("127.0.0.1");
    EXPECT_EQ(loop & 0xFF, 127u);
    EXPECT_EQ(loop >> 24, 1u);
    EXPECT_EQ(F::NetAddressToIpString(loop), "127.0.0.1");
    EXPECT_EQ(F::UIntReverse(loop) >> 24, 127u);
    // With fewer than four parts, the last one fills the remaining bytes, so "10.1" means
    // 10.0.0.1.
    EXPECT_EQ(F::IpAddressToNetAddress("10.1"), F::IpAddressToNetAddress("10.0.0.1"));
    EXPECT_EQ(F::IpAddressToNetAddress("1.2.3.4.5"), 0u);
    // 256 is 0x100 and its low byte is 0. Input that needs checking has to pass IsIpAddress first.
    EXPECT_EQ(F::NetAddressToIpString(F::IpAddressToNetAddress("1.2.3.256")), "1.2.3.0");  // no validation

    // Accepts four numbers from 0 to 255; doubled dots, a leading blank and a plus sign are
    // tolerated.
    struct Case { std::string_view text; bool ok; } cases[] = {
        {"1.2.3.4", true}, {"1..2.3.4", true}, {"255.255.255.255", true}, {" 1.2.3.4", true},
        {"+1.2.3.4", true}, {"1.2.3", false}, {"256.1.1.1", false}, {"1.2.3.a", false},
        {"1.2.3.4.5", false}, {"1.2.3.-1", false}, {"1.2.3.4444444", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::IsIpAddress(c.text), c.ok) << c.text;
}

TEST(QelFuncsBytes, TryParseIpsRanges)
{
    // Range ends are compared in host order, where a larger address is also the larger number.
    auto host = [](std::string_view dotted) { return F::UIntReverse(F::IpAddressToNetAddress(dotted)); };
    struct Case { std::string_view text; bool ok; std::string_view first; std::string_view last; } cases[] = {
        {"*", true, "0.0.0.0", "254.255.255.255"},
        {"*.*.*.*", true, "0.0.0.0", "254.255.255.255"},
        {"0.0.0.0/0", true, "0.0.0.0", "254.255.255.255"},
        {"10.0.0.1-10.0.0.9", true, "10.0.0.1", "10.0.0.9"},
        {" 10.0.0.1 - 10.0.0.9 ", true, "10.0.0.1", "10.0.0.9"},
        {"10.0.0.0/8", true, "10.0.0.0", "10.255.255.255"},
        {"10.1.2.3/8", true, "10.0.0.0", "10.255.255.255"},
        {"10.1.2.3/32", true, "10.1.2.3", "10.1.2.3"},
        {"10.1.2.3/0", true, "0.0.0.0", "255.255.255.255"},
        {"192.168.*.*", true, "192.168.0.0", "192.168.255.255"},
        {"10.*.5.*", true, "10.0.0.0", "10.255.255.255"},
        {"1.2.3.4", true, "1.2.3.4", "1.2.3.4"},
        // refused
        {"0.0.0.0/8", false, "", ""},
        {"1.2.3.4/x", false, "", ""},
        {"1.2.3.4/33", false, "", ""},
        {"1.2.3.4/-1", false, "", ""},
        {"1.2.3.4-", false, "", ""},
        {"1.2.3.4-5.6.7.8-9.9.9.9", false, "", ""},
        {"10.0.0.300", false, "", ""},
        {"10.0.0.1-10.0.0.256", false, "", ""},
        {"300.0.0.0/8", false, "", ""},
        {"10.*.300.*", false, "", ""},
        {"10.1*.*.*", false, "", ""},
        {"10.1.2.3*", false, "", ""},
        {"10.*.*", false, "", ""},
        {"10.1", false, "", ""},
        {"abc", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // The 7s prove that a refusal really writes zeros to both ends and does not leave old
        // values behind.
        uint32_t first = 7, last = 7;
        ASSERT_EQ(F::TryParseIps(c.text, first, last), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(first, host(c.first)) << c.text;
            EXPECT_EQ(last, host(c.last)) << c.text;
        } else {
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(last, 0u);
        }
    }
}

TEST(QelFuncsBytes, EncodingGuesses)
{
    // A two-byte pair with both bytes from A1 up fits GB2312, while 81 40 fits just the wider GBK.
    // 81 20 fits neither, and the guess falls back to UTF-8.
    struct Case { std::string_view bytes; TextEncoding expected; } cases[] = {
        {"", TextEncoding::Utf8},
        {"plain \x80 ascii", TextEncoding::Ascii},
        {"caf\xC3\xA9", TextEncoding::Utf8},
        {"\xD6\xD0\xCE\xC4", TextEncoding::GB2312},
        {"\x81\x40", TextEncoding::GBK},
        {"\x81\x20", TextEncoding::Utf8},
        {"ab\xFF", TextEncoding::Utf8},
        {"ab\xE4", TextEncoding::Utf8},  // last byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::GetBytesEncoding(B(c.bytes)), c.expected) << c.bytes;

    // A byte order mark decides first. The rows with a NUL byte use sv literals, because a plain
    // literal would end at the NUL.
    struct FileCase { std::string_view bytes; TextEncoding expected; } files[] = {
        {"a", TextEncoding::Utf8},
        {"ab", TextEncoding::Ascii},
        {"\xEF\xBB\xBFx", TextEncoding::Utf8},
        {"\xFE\xFF\x00x"sv, TextEncoding::Utf16BE},
        {"\xFE\xFF\x4E\x2D", TextEncoding::Utf16BE},
        {"\xFF\xFEx\x00"sv, TextEncoding::Utf16LE},
        {"abc", TextEncoding::Ascii},
    };
    for (const auto& c : files)
        EXPECT_EQ(F::GetFileEncoding(B(c.bytes)), c.expected);

    // The second argument is the index of the lead byte to test. A sequence cut off by the
    // buffer's end, as C3 at index 1, still passes, so a block read in pieces is not misjudged.
    EXPECT_TRUE(F::TestUTF8(B("\xC3\xA9"), 0));
    EXPECT_FALSE(F::TestUTF8(B("\xC3\x41"), 0));
    EXPECT_TRUE(F::TestUTF8(B("a\xC3"), 1));
    EXPECT_FALSE(F::TestUTF8(B("\xF7\x80"), 0));
    EXPECT_THROW(F::TestUTF8(B("a"), 1), std::out_of_range);
    EXPECT_TRUE(F::IsUTF8(B("abc\xE4\xB8\xAD")));
    // Plain ASCII gives false: at least one multi-byte character is needed for a yes.
    EXPECT_FALSE(F::IsUTF8(B("abc")));
}

TEST(TextCodec, ConvertsBetweenEncodings)
{
    namespace T = QelCommon::TextCodec;
    // From raw bytes there is one '?' per byte, but from UTF-8 one per character: the next line
    // turns two letters and one invalid byte into three.
    EXPECT_EQ(T::AsciiFromBytes(B("a\xC3\xA9")), "a??");
    EXPECT_EQ(T::AsciiFromUtf8("a\xC3\xA9\xE4\xB8\xAD\xFF"), "a???");
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // \xFF escape. An invalid byte becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(T::Decode(B("a\xFF" "b"), TextEncoding::Utf8), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(T::Decode(B("\xC0\xAF"), TextEncoding::Utf8), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
    EXPECT_EQ(T::Decode(B("a\0\xE9\0"sv), TextEncoding::Utf16LE), "a\xC3\xA9");
    EXPECT_EQ(T::Decode(B("\xD6\xD0"), TextEncoding::GB2312), "\xE4\xB8\xAD");
    EXPECT_EQ(S(T::Encode("\xE4\xB8\xAD", TextEncoding::GBK)), "\xD6\xD0");
    // The emoji has no GBK code and its four UTF-8 bytes become a single '?'.
    EXPECT_EQ(S(T::Encode("a\xF0\x9F\x98\x80", TextEncoding::GBK)), "a?");
}
