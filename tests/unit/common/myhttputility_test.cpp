/*
 * Checks URL encoding and decoding, the slice checks they rely on, the hex digit helpers and the
 * escaping of JavaScript strings. Fixed tables pin down the odd inputs, while a random round trip
 * shows that decoding undoes encoding for arbitrary bytes. Text and byte overloads are held to the
 * same results, which the two small helpers here make easy to compare.
 */
#include "common/MyHttpUtility.h"

#include <gtest/gtest.h>

#include <random>

using QelCommon::MyHttpUtility;
using namespace std::literals;

namespace {
// Only a view on the caller's memory, so the text must outlive the span; the literals used here
// do.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

TEST(MyHttpUtility, UrlDecodeCases)
{
    // A malformed escape is kept as text and scanning resumes right behind its '%': in "%%41" the
    // first '%' stays and "%41" still becomes 'A'. "%uXXXX" is a UTF-16 unit written out as UTF-8,
    // so D83D and DE00 join to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    struct Case { std::string_view in; std::string_view out; } cases[] = {
        {"", ""},
        {"plain/path", "plain/path"},
        {"a+b%20c", "a+b c"},                          // '+' is not a blank
        {"/c++%20notes.html", "/c++ notes.html"},
        {"%%41", "%A"},
        {"%4", "%4"},
        {"%", "%"},
        {"ab%", "ab%"},
        {"%zz", "%zz"},
        {"%4g%41", "%4gA"},
        {"%41", "A"},
        {"%e4%b8%ad", "\xE4\xB8\xAD"},
        {"%u4e2d", "\xE4\xB8\xAD"},
        {"%U4e2d", "%U4e2d"},
        {"%u4e2", "%u4e2"},
        {"%u00e4", "\xC3\xA4"},
        {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},         // a surrogate pair is one code point
        {"%uD83Dx", "\xEF\xBF\xBDx"},                  // a lone surrogate
        {"%uDE00", "\xEF\xBF\xBD"},
        {"\xC3\xA4%41", "\xC3\xA4" "A"},              // UTF-8 text survives
        {"\xE4%41\xFF", "\xE4" "A\xFF"},              // raw bytes survive
        {"%c0%ae%c0%ae%c0%af", "\xC0\xAE\xC0\xAE\xC0\xAF"},  // overlong forms stay inert
        {"%e0%80%ae%f0%80%80%af", "\xE0\x80\xAE\xF0\x80\x80\xAF"},
        {"%00x", "\0x"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MyHttpUtility::UrlDecode(c.in), c.out) << c.in;
        EXPECT_EQ(MyHttpUtility::UrlDecode(Bytes(c.in)), c.out) << c.in;
    }
    auto overlong = MyHttpUtility::UrlDecode("%c0%ae%c0%ae%c0%afetc%c1%9c%e0%80%af");
    // C0 AE, C0 AF and C1 9C are overlong spellings of '.', '/' and '\'. Were they folded into
    // those characters, a path check done on the raw text could be bypassed.
    EXPECT_EQ(overlong.find_first_of("./\\"), std::string::npos);
}

TEST(MyHttpUtility, UrlEncodeCases)
{
    // Bytes outside the unreserved set become lower-case hex, UTF-8 text byte by byte, and a blank
    // becomes %20 and not '+'.
    EXPECT_EQ(MyHttpUtility::UrlEncode("a b/\xC3\xA4"), "a%20b%2f%c3%a4");
    EXPECT_EQ(MyHttpUtility::UrlEncode("c++ notes.html"), "c%2b%2b%20notes.html");
    EXPECT_EQ(MyHttpUtility::UrlEncode("Az09!()*-._"), "Az09!()*-._");
    EXPECT_EQ(MyHttpUtility::UrlEncode(""), "");
    EXPECT_EQ(MyHttpUtility::UrlEncode("\0\xFF"sv), "%00%ff");
    std::string_view all = "xa b/y";
    // Offset 1 and count 4 select "a b/" and leave out the letters on both sides.
    EXPECT_EQ(Text(*MyHttpUtility::UrlEncode(Bytes(all), 1, 4)), "a%20b%2f");
    // An empty slice at the very end is valid and gives an empty result, whereas the null span
    // below gives no result at all.
    EXPECT_EQ(Text(*MyHttpUtility::UrlEncode(Bytes(all), 6, 0)), "");
    EXPECT_EQ(MyHttpUtility::UrlEncode(std::span<const uint8_t>(), 0, 0), std::nullopt);
    EXPECT_EQ(MyHttpUtility::UrlEncodeSpaces("a b  c"), "a%20b%20%20c");
}

TEST(MyHttpUtility, EncodeThenDecodeGivesTheBytesBack)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 24, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() % 256);
        std::string encoded = MyHttpUtility::UrlEncode(bytes);
        // The blank, '+' and '/' all have to leave the encoder as escapes, whatever the input.
        ASSERT_EQ(encoded.find_first_of(" +/"), std::string::npos);
        ASSERT_EQ(MyHttpUtility::UrlDecode(encoded), bytes);
    }
}

TEST(MyHttpUtility, SliceValidation)
{
    std::string_view text = "abc";
    // An offset equal to the length is allowed as long as the count is 0.
    EXPECT_TRUE(MyHttpUtility::ValidateUrlEncodingParameters(Bytes(text), 3, 0));
    // No data and nothing asked for is not an error, just false; asking for one byte of it throws.
    EXPECT_FALSE(MyHttpUtility::ValidateUrlEncodingParameters({}, 0, 0));
    EXPECT_THROW(MyHttpUtility::ValidateUrlEncodingParameters({}, 0, 1), std::invalid_argument);
    EXPECT_THROW(MyHttpUtility::ValidateUrlEncodingParameters(Bytes(text), -1, 1), std::out_of_range);
    EXPECT_THROW(MyHttpUtility::ValidateUrlEncodingParameters(Bytes(text), 4, 0), std::out_of_range);
    EXPECT_THROW(MyHttpUtility::ValidateUrlEncodingParameters(Bytes(text), 1, 3), std::out_of_range);
    EXPECT_THROW(MyHttpUtility::ValidateUrlEncodingParameters(Bytes(text), 1, -1), std::out_of_range);
    // Offset plus count would overflow 32 bits here and wrap to a negative number, which a plain
    // comparison with the length would let pass.
    EXPECT_THROW(MyHttpUtility::UrlEncode(Bytes(text), 2, INT32_MAX), std::out_of_range);
    EXPECT_EQ(MyHttpUtility::UrlDecode(Bytes("x%41y"), 1, 3), "A");
}

TEST(MyHttpUtility, ByteDecodingAndHexDigits)
{
    // Unlike UrlDecode, this one turns '+' into a blank; malformed escapes stay as they are in
    // both.
    EXPECT_EQ(Text(MyHttpUtility::UrlDecodeToBytes("a+b%20%zz%4")), "a b %zz%4");
    EXPECT_EQ(Text(MyHttpUtility::UrlDecodeToBytes(Bytes("x%ffy"), 1, 3)), "\xFF");
    EXPECT_EQ(MyHttpUtility::HexToInt('f'), 15);
    EXPECT_EQ(MyHttpUtility::HexToInt('G'), -1);
    EXPECT_EQ(MyHttpUtility::GetInt('A'), 10);
    EXPECT_EQ(MyHttpUtility::GetChar("x4e2d", 1, 4), 0x4e2d);
    // B0 is the digit '0' with the high bit set, so a lookup that masks to seven bits would
    // wrongly accept it.
    EXPECT_EQ(MyHttpUtility::GetChar("4\xB0", 0, 2), -1);
    EXPECT_EQ(MyHttpUtility::GetChar("41", 1, 2), -1);   // runs past the end
    EXPECT_EQ(MyHttpUtility::GetChar("", 0, 0), 0);
    EXPECT_EQ(MyHttpUtility::ToCharUpper(11), 'B');
    EXPECT_EQ(MyHttpUtility::ToCharLower(11), 'b');
    EXPECT_FALSE(MyHttpUtility::IsUrlSafeChar(' '));
    // RFC 3986 counts '~' as unreserved, but here it is not.
    EXPECT_FALSE(MyHttpUtility::IsUrlSafeChar('~'));
}

TEST(MyHttpUtility, JavaScriptStringEncode)
{
    EXPECT_EQ(MyHttpUtility::JavaScriptStringEncode(""), "");
    // The second argument adds the surrounding quotes, even for an empty string.
    EXPECT_EQ(MyHttpUtility::JavaScriptStringEncode("", true), "\"\"");
    EXPECT_EQ(MyHttpUtility::JavaScriptStringEncode("a\"b\\c'<d>\r\n\t\x01\xC3\xA4", true),
              "\"a\\\"b\\\\c\\u0027\\u003cd\\u003e\\r\\n\\t\\u0001\xC3\xA4\"");
}
