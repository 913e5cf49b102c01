/*
 * Checks how a Range header value becomes at most two position and size pairs for a file of a
 * given length. The table tests go through the local Parse wrapper, which turns the refusal
 * exception into an empty optional, so accepted and refused values share one table and one
 * equality check. The last test uses an object, whose ParseRange leaves its result readable
 * through accessors, and then calls SplitRange directly.
 */
#include "common/HttpRange.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

using QelCommon::HttpRange;
using QelCommon::HttpRangeException;

namespace {

// Holds sizes as byte counts, not end positions. A missing second range is 0, 0, so a single range
// such as 0-499 compares equal to {0, 500, 0, 0}.
struct Ranges {
    int64_t pos1, size1, pos2, size2;
    bool operator==(const Ranges&) const = default;
};

// Has to stand in the same namespace as Ranges, since gtest finds it by argument-dependent lookup
// when it prints a mismatch.
std::ostream& operator<<(std::ostream& os, const Ranges& r)
{
    return os << "(" << r.pos1 << ", " << r.size1 << ") (" << r.pos2 << ", " << r.size2 << ")";
}

// nullopt when the range is refused.
std::optional<Ranges> Parse(int64_t fileSize, std::string_view value)
{
    // No accepted case expects -1, so an output the parser left unwritten shows up as a mismatch.
    // That includes the second pair, which must be set to 0 when there is only one range.
    Ranges r{-1, -1, -1, -1};
    try {
        HttpRange::Parse(fileSize, value, r.pos1, r.size1, r.pos2, r.size2);
    } catch (const HttpRangeException&) {
        return std::nullopt;
    }
    return r;
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

TEST(HttpRange, ValuesAgainstAThousandByteFile)
{
    // Ends are inclusive and clipped to the file: 500-2000 covers bytes 500 to 999, so 500 bytes.
    // A suffix counts from the end, 1000 - 200 = 800, and one longer than the file starts at 0.
    // One bad range refuses the whole value, even when the other is fine.
    struct Case { std::string_view value; std::optional<Ranges> expected; } cases[] = {
        {"bytes=0-499", Ranges{0, 500, 0, 0}},
        {"bytes=-200", Ranges{800, 200, 0, 0}},
        {"bytes=-5000", Ranges{0, 1000, 0, 0}},
        {"bytes=900-", Ranges{900, 100, 0, 0}},
        {"bytes=500-2000", Ranges{500, 500, 0, 0}},
        {"bytes=999-", Ranges{999, 1, 0, 0}},
        {"bytes=300", Ranges{300, 700, 0, 0}},
        {"BYTES= 0 - 9 ", Ranges{0, 10, 0, 0}},
        {"bytes=+5-+6", Ranges{5, 2, 0, 0}},
        {"bytes=0-9,20-29", Ranges{0, 10, 20, 10}},
        {"bytes=,0-9,,20-29,junk", Ranges{0, 10, 20, 10}},    // a third part is ignored
        {"bytes=1000-", std::nullopt},                        // zero length
        {"bytes=-0", std::nullopt},                           // zero length
        {"bytes=1000", std::nullopt},
        {"bytes=0-9,1000-", std::nullopt},
        {"bytes=1000-1001", std::nullopt},
        {"bytes=5-2", std::nullopt},
        {"bytes=5-4", std::nullopt},
        {"bytes=--5", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=0-9,", std::nullopt},
        {"bytes=,", std::nullopt},
        {"bytes=0-9, ,20-29", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=  ", std::nullopt},
        {"bytes=a-b", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"bytes=+-5", std::nullopt},
        {"items=0-9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(1000, c.value), c.expected) << c.value;
}

TEST(HttpRange, HugeNumbersNeverOverflow)
{
    // An inclusive end of 9223372036854775807 from position 0 would mean a length one above the
    // int64_t maximum, so the end has to be clipped to the file before the size is formed.
    struct Case { int64_t fileSize; std::string_view value; std::optional<Ranges> expected; } cases[] = {
        {1000, "bytes=0-9223372036854775807", Ranges{0, 1000, 0, 0}},
        {kMax, "bytes=0-9223372036854775807", Ranges{0, kMax, 0, 0}},
        {kMax, "bytes=-9223372036854775807", Ranges{0, kMax, 0, 0}},
        {kMax, "bytes=9223372036854775806-", Ranges{kMax - 1, 1, 0, 0}},
        {kMax, "bytes=1-9223372036854775807", Ranges{1, kMax - 1, 0, 0}},
        {1000, "bytes=0-9223372036854775808", std::nullopt},  // does not fit
        {1000, "bytes=--9223372036854775808", std::nullopt},
        {1000, "bytes=-99999999999999999999999", std::nullopt},
        {1000, "bytes=9223372036854775807", std::nullopt},
        {1000, "bytes=0--9223372036854775808", std::nullopt},
        {0, "bytes=0-9", std::nullopt},
        {-1, "bytes=0-9", std::nullopt},
        {std::numeric_limits<int64_t>::min(), "bytes=-5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.fileSize, c.value), c.expected) << c.fileSize << " " << c.value;
}

TEST(HttpRange, InstanceKeepsTheLastResult)
{
    HttpRange range;
    range.ParseRange(100, "bytes=10-19,-5");
    EXPECT_EQ(range.FileSize(), 100);
    EXPECT_EQ(range.RangePos1(), 10);
    EXPECT_EQ(range.RangeSize1(), 10);
    // A suffix works as the second range too: 100 - 5 = 95.
    EXPECT_EQ(range.RangePos2(), 95);
    EXPECT_EQ(range.RangeSize2(), 5);
    EXPECT_THROW(range.ParseRange(100, "bytes=200-"), HttpRangeException);
    int64_t pos = 0, size = 0;
    // Takes a single range without the "bytes=" prefix; from 5 to the end of 10 bytes leaves 5.
    EXPECT_TRUE(HttpRange::SplitRange("5-", 10, pos, size));
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(size, 5);
}
