/*
 * Checks which header names are valid tokens and which values may be written into a header line.
 */
#include "common/HttpSyntax.h"

#include <gtest/gtest.h>

namespace H = QelCommon::HttpSyntax;
using namespace std::literals;

TEST(HttpSyntax, TokensAndSafeValues)
{
    // CR, LF and NUL make a value unsafe: a line break in it would begin another field, here X.
    // Tabs and non-ASCII bytes pass in values but not in names, and IsSafeField needs both parts
    // to pass.
    struct Case { std::string_view name; std::string_view value; bool token; bool safe; } cases[] = {
        {"Content-Type", "text/html; charset=utf-8", true, true},
        {"X!#$%&'*+-.^_`|~9", "", true, true},
        {"", "v", false, true},
        {"Bad Name", "v", false, true},
        {"Bad:", "v", false, true},
        {"Tab\t", "a\tb", false, true},
        {"Utf\xC3\xA9", "\xC3\xA9", false, true},
        {"(x)", "v\r\nX: y", false, false},
        {"N", "v\n", true, false},
        {"N", "v\0"sv, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H::IsToken(c.name), c.token) << c.name;
        EXPECT_EQ(H::IsSafeFieldValue(c.value), c.safe) << c.value;
        EXPECT_EQ(H::IsSafeField(c.name, c.value), c.token && c.safe);
    }
}
