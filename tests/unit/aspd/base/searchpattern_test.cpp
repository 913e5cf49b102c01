// The wildcard matcher: the same matches as the plain recursive matcher
// it replaced, kept here as the reference, and time that does not grow
// with the number of '*'.
#include "aspd/base/SearchPattern.h"

#include "unit/SanitizerSlowdown.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using QelAspd::AspxCore::SearchPattern;

char Fold(char c, bool ignore) { return ignore && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The recursive matcher: a '*' tries the rest of the pattern at every
// position from where it stands to the end of the text inclusive.
bool ReferenceFrom(std::string_view pattern, size_t p, std::string_view text, size_t t, bool ignore)
{
    for (; p < pattern.size(); ++p) {
        if (pattern[p] == '*') {
            for (size_t at = t; at <= text.size(); ++at)
                if (ReferenceFrom(pattern, p + 1, text, at, ignore))
                    return true;
            return false;
        }
        if (t >= text.size())
            return false;
        if (pattern[p] != '?' && Fold(text[t], ignore) != Fold(pattern[p], ignore))
            return false;
        ++t;
    }
    return t == text.size();
}

bool Reference(std::string_view pattern, std::string_view text, bool ignore)
{
    return pattern == "*" || ReferenceFrom(pattern, 0, text, 0, ignore);
}

// Every string of the alphabet's characters up to maxLength long.
std::vector<std::string> AllStrings(std::string_view alphabet, size_t maxLength)
{
    std::vector<std::string> all{""};
    for (size_t from = 0; from < all.size(); ++from) {
        if (all[from].size() == maxLength)
            continue;
        for (const char c : alphabet)
            all.push_back(all[from] + c);
    }
    return all;
}

constexpr double kMaxMatchMs = 1.0 * kSanitizerSlowdown;

double ThreadCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

}  // namespace

TEST(SearchPattern, NamedCasesMatchAsBefore)
{
    struct Case {
        std::string_view pattern, text;
        bool ignore, match;
    } cases[] = {
        {"a?c", "abc", false, true},       {"a?c", "ac", false, false},       {"a*c", "ac", false, true},
        {"a*c", "abbbc", false, true},     {"", "", false, true},             {"", "a", false, false},
        {"**", "", false, true},           {"a**c", "abc", false, true},      {"a***", "a", false, true},
        {"*?", "", false, false},          {"*?", "x", false, true},          {"?*", "", false, false},
        {"*?*", "ab", false, true},        {"a*?c", "ac", false, false},      {"a?*c", "abc", false, true},
        {"*a*b", "xaxb", false, true},     {"*a*b", "xaxbx", false, false},   {"*ab", "aab", false, true},
        {"A*.AXD", "a/trace.axd", true, true}, {"A*.AXD", "a/trace.axd", false, false},
        {"*/API/*/*.Q", "x/api/y/z.q", true, true}, {"*/api/*/*.q", "x/api/y.q", false, false},
        {"*/api/*/*/*.q", "/api/api/api/a.q", false, true}, {"\xc3\x89*", "\xc3\xa9x", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Reference(c.pattern, c.text, c.ignore), c.match) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(SearchPattern(c.pattern, c.ignore).IsMatch(c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

TEST(SearchPattern, EveryShortPatternAndTextMatchAsBefore)
{
    // Literals in both cases, '?' and '*' in every arrangement up to five
    // steps, against every text up to six characters.
    const auto patterns = AllStrings("aAb*?", 5);
    const auto texts = AllStrings("aAb", 6);
    int mismatches = 0;
    for (const bool ignore : {false, true})
        for (const auto& pattern : patterns) {
            const SearchPattern compiled(pattern, ignore);
            for (const auto& text : texts)
                if (compiled.IsMatch(text) != Reference(pattern, text, ignore) && ++mismatches <= 10)
                    ADD_FAILURE() << pattern << " ~ " << text << (ignore ? " ignoring case" : "");
        }
    EXPECT_EQ(mismatches, 0);
}

TEST(SearchPattern, ManyStarsOnALongTextStayLinear)
{
    std::string repeated;
    while (repeated.size() < 16 * 1024)
        repeated += "/api";
    const struct {
        std::string text;
        bool match;
    } texts[] = {{repeated, false}, {repeated + "/x.q", true}, {repeated + ".Q", true}, {repeated + "/.qq", false}};
    for (const std::string_view pattern : {"*/api/*/*.q", "*/api/*/*/*.q", "*a*a*a*a*a*x", "*/*?*/*?*?*.q"}) {
        const SearchPattern compiled(pattern, true);
        for (const auto& t : texts) {
            // Thread CPU time, so that a loaded machine does not count; the
            // old matcher took minutes on these.
            constexpr int kRounds = 20;
            bool matched = false;
            const double start = ThreadCpuMs();
            for (int i = 0; i < kRounds; ++i)
                matched = compiled.IsMatch(t.text);
            const double perMatchMs = (ThreadCpuMs() - start) / kRounds;
            if (pattern.starts_with("*/")) {
                EXPECT_EQ(matched, t.match) << pattern << " on " << t.text.size() << " bytes";
            }
            EXPECT_LT(perMatchMs, kMaxMatchMs) << pattern << " on " << t.text.size() << " bytes";
        }
    }
}
