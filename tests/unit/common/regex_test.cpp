/*
 * Pins down the POSIX regex wrappers: the static SyscallRegex calls and RegexMatcher, an object
 * bound to one pattern. The static tests go from a yes-or-no match, through match offsets, to text
 * built from the matched groups. The matcher tests follow one object from a constructor that may
 * throw, through matching, to disposal and use by several threads. Embedded NUL bytes recur in the
 * inputs, because a plain C string call would stop at them.
 */
#include "common/RegexMatcher.h"
#include "common/SyscallRegex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using QelCommon::RegexMatcher;
using QelCommon::SyscallRegex;
using namespace std::literals;

TEST(SyscallRegex, IsMatchCases)
{
    // Rows with a NUL need the sv suffix, since a plain literal would end at the first NUL when
    // turned into a string_view. The bracket pattern takes one listed character and then at least
    // one more, so "x{y" matches while "x{" has nothing left for ".+".
    struct Case { std::string_view text, pattern; bool ignore, expected; } cases[] = {
        {"a$b", "[\\$|\\{].+", false, true},
        {"x{y", "[\\$|\\{].+", false, true},
        {"x{", "[\\$|\\{].+", false, false},
        {"www.example-1.com", "[\\$|\\{].+", false, false},
        {"HELLO", "hello", true, true},
        {"HELLO", "hello", false, false},
        {"abc", "(", false, false},                         // does not compile
        {"host\0${jndi}"sv, "\\$\\{", false, true},          // the text goes on after a NUL
        {"abc\0"sv, "^abc$", false, false},                  // the NUL is part of the text
        {"abc\0"sv, "^abc", false, true},
        {"", "^$", false, true},
        {"abc", "b\0x"sv, false, false},                     // a NUL in a pattern is refused
    };
    for (const auto& c : cases)
        EXPECT_EQ(SyscallRegex::IsMatch(c.text, c.pattern, c.ignore), c.expected) << c.text << " ~ " << c.pattern;
}

TEST(SyscallRegex, MatchOffsetsAndReplace)
{
    QelCommon::CompiledRegex regex;
    ASSERT_EQ(regex.Compile("(b)(c)", SyscallRegex::EXTENDED), 0);
    std::array<SyscallRegex::RegMatch, 3> matches;
    // In "a\0bc" the NUL takes offset 1, so the whole match starts at 2 and the second group, "c",
    // at 3.
    ASSERT_EQ(SyscallRegex::regexec(regex.Get(), "a\0bc"sv, matches, 0), 0);
    EXPECT_EQ(matches[0].StartOffset, 2);
    EXPECT_EQ(matches[0].Length(), 2);
    EXPECT_EQ(matches[2].StartOffset, 3);
    EXPECT_EQ(SyscallRegex::regexec(regex.Get(), "xyz", matches, 0), REG_NOMATCH);

    // The result is only the expanded replacement; unmatched input is not copied, so "abc" gives
    // "xbyc" without its leading "a". No match and a pattern that does not compile both expect
    // nullopt.
    struct Case { std::string_view input, replacement, pattern; std::optional<std::string> expected; } cases[] = {
        {"abc", "x$1y$2", "(b)(c)", "xbyc"},
        {"abc", "[$0]", "(b)(c)", "[bc]"},
        {"abc", "$3$9$", "(b)(c)", "$3$9$"},                 // no such match: kept as written
        {"a$2c", "<$1>", "(\\$2)", "<$2>"},                   // inserted text is not scanned again
        {"abc", "$1", "x(y)", std::nullopt},
        {"abc", "$1", "(", std::nullopt},
        {"ABC", "$0", "b", std::nullopt},
    };
    for (const auto& c : cases) {
        // Starts with a value so that a failed call must clear it, not just leave it alone.
        std::optional<std::string> result = "stale";
        EXPECT_EQ(SyscallRegex::TryMatchAndReplace(c.input, c.replacement, c.pattern, result, false),
                  c.expected.has_value()) << c.pattern;
        EXPECT_EQ(result, c.expected) << c.pattern;
    }
    std::optional<std::string> result;
    EXPECT_TRUE(SyscallRegex::TryMatchAndReplace("ABC", "$0", "b", result, true));
    EXPECT_EQ(result, "B");
}

TEST(SyscallRegex, ErrorTexts)
{
    EXPECT_FALSE(SyscallRegex::RegError(REG_EPAREN, nullptr).empty());
    EXPECT_EQ(SyscallRegex::RegError(REG_EPAREN, nullptr), SyscallRegex::RegError(REG_EPAREN, nullptr));
}

TEST(RegexMatcher, CompilesOnceAndMatches)
{
    RegexMatcher attack("\\$\\{", false);
    EXPECT_TRUE(attack.IsMatch("/a${x}"));
    EXPECT_TRUE(attack.IsMatch("/a\0${x}"sv));
    EXPECT_FALSE(attack.IsMatch("/a$x{"));
    RegexMatcher script("<script[\\s|>]", true);
    EXPECT_TRUE(script.IsMatch("x=<SCRIPT>"));
    EXPECT_TRUE(script.IsMatch("x=<scripts"));   // POSIX brackets: a backslash or an 's'
    EXPECT_FALSE(script.IsMatch("x=<script\t"));
}

TEST(RegexMatcher, BadPatternRaisesTheLibraryText)
{
    try {
        RegexMatcher bad("(", false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The constructor's text must equal what RegError gives without a compiled regex.
        EXPECT_EQ(std::string(e.what()), SyscallRegex::RegError(REG_EPAREN, nullptr));
    }
}

TEST(RegexMatcher, DisposedMatcherRaises)
{
    RegexMatcher matcher("a", false);
    matcher.Dispose();
    // A second Dispose must be harmless.
    matcher.Dispose();
    try {
        matcher.IsMatch("a");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "RegexMatcher is not initialized");
    }
}

TEST(RegexMatcher, SharedAcrossThreads)
{
    RegexMatcher matcher("^[a-z]+[0-9]$", true);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The first text ends in one digit and matches through ignore-case; the second has at
            // least two, as in "abc10", which the anchored pattern refuses. Failures are counted
            // and checked after the joins.
            for (int i = 0; i < 2000; ++i)
                if (!matcher.IsMatch("Abc" + std::to_string(i % 10)) || matcher.IsMatch("abc" + std::to_string(10 + i)))
                    ++wrong;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}
