/*
 * Checks the list of extra response headers: which pairs Add keeps, how they are looked up, and
 * how they are written as bytes or text.
 */
#include "common/ResponseAttachHeader.h"

#include <gtest/gtest.h>

#include "unit/common/ByteText.h"

using QelCommon::ResponseAttachHeader;
using QelTest::S;
using namespace std::literals;

TEST(ResponseAttachHeader, KeepsPairsAndWireBytes)
{
    ResponseAttachHeader h(4);
    EXPECT_FALSE(h.IsNullValue());
    EXPECT_TRUE(h.ToArray().empty());
    EXPECT_EQ(h.ToString(), "");
    h.Add("X-A", "1");
    h.Add("X-A", "2");
    h.Add("X-Utf", "\xC3\xA9");
    // Ignored: empty parts, a name that is not a token, a value that would
    // end the line or hide a NUL.
    h.Add("", "v");
    h.Add("X-Empty", "");
    h.Add("Bad Name", "v");
    h.Add("X-B:", "v");
    h.Add("X-Split", "v\r\nInjected: 1");
    h.Add("X-Lf", "v\n");
    h.Add("X-Nul", "v\0w"sv);
    EXPECT_EQ(h.Count(), 3);
    EXPECT_EQ(h.Item("X-A"), "1"sv);
    // Look-up is case-sensitive here, and a repeated name returns its first value.
    EXPECT_FALSE(h.Item("x-a"));
    EXPECT_TRUE(h.ContainsKey("X-Utf"));
    EXPECT_FALSE(h.ContainsKey("X-Split"));
    EXPECT_EQ(S(h.ToArray()), "X-A: 1\r\nX-A: 2\r\nX-Utf: ?\r\n");
    // The text form keeps the UTF-8 bytes that the byte form turns into "?".
    EXPECT_EQ(h.ToString(), "X-A: 1\r\nX-A: 2\r\nX-Utf: \xC3\xA9\r\n");
}

TEST(ResponseAttachHeader, NullValue)
{
    ResponseAttachHeader none;
    EXPECT_TRUE(none.IsNullValue());
    EXPECT_EQ(none.Count(), 0);
    EXPECT_FALSE(none.Item("X"));
    EXPECT_TRUE(none.ToArray().empty());
    // Reading a null value is allowed, but adding to it throws.
    EXPECT_THROW(none.Add("X", "y"), std::logic_error);
}
