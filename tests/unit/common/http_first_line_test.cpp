/*
 * Pins down how the first line of an HTTP request is recognised and cut into method, URL and
 * version. Known names are handled as eight-byte numbers whose remainder modulo 37 gives a table
 * slot, and a quick look at the opening bytes screens out other traffic. Split does the full job:
 * it returns the three parts, no value for a line it refuses, or throws when the URL is missing
 * altogether.
 */
#include "common/HttpFirstLineHelper.h"

#include <gtest/gtest.h>

#include "unit/common/ByteText.h"

using QelCommon::HttpFirstLineHelper;
using QelTest::B;
using QelTest::S;
using namespace std::literals;

TEST(HttpFirstLineHelper, NameTableSlots)
{
    // Short names are padded with NUL to eight bytes, which the sv suffix keeps. GET read with its
    // first byte lowest is 0x544547, or 5522759, and 37 * 149263 + 28 gives slot 28. The eleven
    // slots all differ, so a new name must not land on one already taken.
    struct Case { std::string_view name; uint64_t slot; } cases[] = {
        {"GET\0\0\0\0\0"sv, 28}, {"HEAD\0\0\0\0"sv, 20}, {"POST\0\0\0\0"sv, 24}, {"PUT\0\0\0\0\0"sv, 26},
        {"DELETE\0\0"sv, 4}, {"OPTIONS\0"sv, 30}, {"TRACE\0\0\0"sv, 22}, {"PATCH\0\0\0"sv, 2},
        {"CONNECT\0"sv, 19}, {"HTTP/1.0", 15}, {"HTTP/1.1", 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpFirstLineHelper::GetAsciiStringAsLong(c.name) % 37, c.slot) << c.name;
        EXPECT_EQ(HttpFirstLineHelper::GetMaskAsLong(B(c.name)), HttpFirstLineHelper::GetAsciiStringAsLong(c.name));
    }
    // Exactly eight bytes make a key in the table above; three are too few and are rejected
    // instead of being padded.
    EXPECT_THROW(HttpFirstLineHelper::GetMaskAsLong(B("GET")), std::invalid_argument);
}

TEST(HttpFirstLineHelper, PrefixTest)
{
    // Two bytes are enough for a yes, and GEx passes too, so a yes does not prove a known method.
    // CONNECT fails here although Split accepts it.
    struct Case { std::string_view bytes; bool ok; } cases[] = {
        {"GET / HTTP/1.1", true}, {"GE", true}, {"GEx", true}, {"HEAD", true}, {"POST", true}, {"PUT", true},
        {"DELETE", true}, {"OPTIONS", true}, {"TRACE", true}, {"PATCH", true},
        {"CONNECT", false}, {"get", false}, {"LINK", false}, {"G", false}, {"", false},
        {"\0\0"sv, false}, {"\x16\x03", false},  // a TLS hello on the plain port
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpFirstLineHelper::TryFastCheckHttpRequestMethod(B(c.bytes)), c.ok) << c.bytes;
}

TEST(HttpFirstLineHelper, SplitAcceptsOnlyKnownMethodsAndVersions)
{
    // The method ends at the first space and the version is the last eight bytes, so the URL may
    // itself hold spaces. In the 19 bytes of "PATCH /a b HTTP/1.0" the version starts at offset
    // 11, leaving offsets 6 to 9 for the URL "/a b".
    struct Case { std::string_view line; bool ok; std::string_view method; std::string_view url; std::string_view version; } cases[] = {
        {"GET / HTTP/1.1", true, "GET", "/", "HTTP/1.1"},
        {"PATCH /a b HTTP/1.0", true, "PATCH", "/a b", "HTTP/1.0"},
        {"CONNECT host:443 HTTP/1.1", true, "CONNECT", "host:443", "HTTP/1.1"},
        {"OPTIONS * HTTP/1.1", true, "OPTIONS", "*", "HTTP/1.1"},
        {"DELETE /x HTTP/1.1", true, "DELETE", "/x", "HTTP/1.1"},
        {"PATCH  HTTP/1.1", true, "PATCH", "", "HTTP/1.1"},  // empty URL: the caller judges it
        {"GET / HTTP/1.", false, "", "", ""},            // 13 bytes
        {"GET /\tHTTP/1.1", false, "", "", ""},
        {"GETS / HTTP/1.1", false, "", "", ""},
        {"get / HTTP/1.1", false, "", "", ""},
        {"LINK / HTTP/1.1", false, "", "", ""},
        {"GET / HTTP/2.0", false, "", "", ""},
        {"GET / http/1.1", false, "", "", ""},
        {"PROPFIND / HTTP/1.1", false, "", "", ""},  // no space at positions 3 to 8
        // A slot that holds a key of the other kind is not enough.
        {"HTTP/1.1 / HTTP/1.1", false, "", "", ""},
        {"GET / GET\0\0\0\0\0"sv, false, "", "", ""},
        {"GET / POST\0\0\0\0"sv, false, "", "", ""},
        {"GET\0\0\0\0 / HTTP/1.1"sv, false, "", "", ""},  // NUL padding after a method
    };
    for (const auto& c : cases) {
        auto r = HttpFirstLineHelper::Split(B(c.line));
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        // A refused line has no parts to compare, and reading through an empty optional would be
        // undefined.
        if (!r)
            continue;
        EXPECT_EQ(r->Method, c.method);
        EXPECT_EQ(S(r->Url), c.url);
        EXPECT_EQ(r->Version, c.version);
    }
    // The names are the table's own strings.
    auto a = HttpFirstLineHelper::Split(B("GET /a HTTP/1.1"));
    auto b = HttpFirstLineHelper::Split(B("GET /b HTTP/1.1"));
    // Equal pointers from two different requests show that the names do not point into either
    // request's bytes.
    EXPECT_EQ(a->Method.data(), b->Method.data());
    EXPECT_EQ(a->Version.data(), b->Version.data());
}

TEST(HttpFirstLineHelper, MissingUrlIsDistinctFromARefusal)
{
    // One space has to end the method and also precede the version, so not even an empty URL fits
    // between them. With two spaces, as in the PATCH row above, the URL is empty and the line is
    // accepted.
    EXPECT_THROW(HttpFirstLineHelper::Split(B("OPTIONS HTTP/1.1")), std::invalid_argument);
    EXPECT_THROW(HttpFirstLineHelper::Split(B("DELETE HTTP/1.1")), std::invalid_argument);
}
