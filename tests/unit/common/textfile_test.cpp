/*
 * Checks that decoding yields UTF-8 for each byte order mark and that text splits into the right
 * lines.
 */
#include "common/TextFile.h"

#include <gtest/gtest.h>

using QelCommon::TextFile;
using namespace std::literals;

TEST(TextFile, ByteOrderMarksSelectTheEncoding)
{
    // The sv suffix keeps embedded zero bytes, where a plain C string would end.
    struct Case { std::string_view bytes; std::string text; } cases[] = {
        {"a=1"sv, "a=1"},
        {"\xEF\xBB\xBF" "a=1"sv, "a=1"},
        {"\xFF\xFE" "a\0=\0\xE9\0"sv, "a=\xC3\xA9"},
        {"\xFE\xFF" "\0a\0="sv, "a="},
        {"\xFF\xFE\0\0" "a\0\0\0"sv, "a"},
        {"\0\0\xFE\xFF" "\0\0\0a"sv, "a"},
        {"\xFF\xFE" "\x3D\xD8\x00\xDE"sv, "\xF0\x9F\x98\x80"},  // surrogate pair
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextFile::Decode(c.bytes), c.text);
}

TEST(TextFile, LinesEndAtLfCrAndCrLf)
{
    // CR LF is one line end, while two LFs enclose an empty line.
    auto lines = TextFile::SplitLines("a\nb\rc\r\nd\n\ne");
    std::vector<std::string> expected{"a", "b", "c", "d", "", "e"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(TextFile::SplitLines("").empty());
}
