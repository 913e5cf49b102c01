/*
 * Turns the text of a Range header into one or two start and length pairs that fit a given file
 * size. Parse works on a temporary object, whose ParseRange checks the unit, cuts the list at its
 * commas and passes each part to SplitRange for the arithmetic. SplitRange reports a bad part by
 * returning false, and ParseRange turns that into the exception.
 */
#include "common/HttpRange.h"

#include <algorithm>
#include <charconv>

namespace QelCommon {

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only s is folded to lower case, so the prefix must already be given in lower case.
bool StartsWithIgnoreCase(std::string_view s, std::string_view lowerPrefix)
{
    if (s.size() < lowerPrefix.size())
        return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i])
            return false;
    }
    return true;
}

// A 64-bit integer with optional surrounding white space and sign; false
// when anything else is there or the value does not fit.
bool ParseInt64(std::string_view text, int64_t& value)
{
    text = Trim(text);
    // from_chars takes a minus sign but no plus, so the plus is dropped here. A minus after it is
    // refused, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-')
            return false;
    }
    if (text.empty())
        return false;
    // from_chars stops at the first character that is not a digit, so "12x" succeeds with end at
    // the x. Comparing end with the end of the text refuses it.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void Unsatisfiable(const char* why) { throw HttpRangeException(why); }

}  // namespace

// pos and size are written only on success; after false they keep their old values.
bool HttpRange::SplitRange(std::string_view range, int64_t fileSize, int64_t& pos, int64_t& size)
{
    if (range.empty() || fileSize <= 0)
        return false;
    int64_t first = 0;
    // With 1000 bytes, "-200" gives position 800 and size 200, while "-5000" is cut to the whole
    // file. "--5" parses as -5 and is refused.
    if (range.front() == '-') {  // the last N bytes
        if (!ParseInt64(range.substr(1), first) || first <= 0)
            return false;
        size = std::min(first, fileSize);
        pos = fileSize - size;
        return true;
    }
    if (range.back() == '-') {  // from N to the end
        if (!ParseInt64(range.substr(0, range.size() - 1), first) || first < 0 || first >= fileSize)
            return false;
        pos = first;
        size = fileSize - first;
        return true;
    }
    // A leading or trailing dash was handled above. In "5--3" the first dash splits, last becomes
    // -3 and the check against first refuses it.
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) {  // a bare start
        if (!ParseInt64(range, first) || first < 0 || first >= fileSize)
            return false;
        pos = first;
        size = fileSize - first;
        return true;
    }
    int64_t last = 0;
    if (!ParseInt64(range.substr(0, dash), first) || !ParseInt64(range.substr(dash + 1), last))
        return false;
    if (first < 0 || first >= fileSize || last < first)
        return false;
    pos = first;
    // The end is inclusive, hence the + 1: "0-499" has size 500. Cutting last to fileSize - 1
    // before adding keeps the largest int64 from overflowing.
    size = std::min(last, fileSize - 1) - first + 1;
    return true;
}

void HttpRange::ParseRange(int64_t fileSize, std::string_view strRange)
{
    _mRangePos1 = _mRangeSize1 = _mRangePos2 = _mRangeSize2 = 0;
    _mFileSize = fileSize;
    // A negative size passes this test but is refused by SplitRange, so it ends in the same
    // exception.
    if (fileSize == 0 || strRange.empty())
        Unsatisfiable("empty file or range");
    if (!StartsWithIgnoreCase(strRange, "bytes="))
        Unsatisfiable("range unit is not bytes");
    std::string_view rest = Trim(strRange.substr(6));
    if (rest.empty())
        Unsatisfiable("no range");
    if (rest.find(',') == std::string_view::npos) {
        if (!SplitRange(rest, fileSize, _mRangePos1, _mRangeSize1))
            Unsatisfiable("range not satisfiable");
        return;
    }
    // The first two non-empty parts between commas; later ones are ignored.
    std::string_view parts[2];
    size_t found = 0;
    // For "0-9,,20-29" the empty middle part is skipped and the loop stops with "0-9" and "20-29".
    // A part of blanks only still counts, and SplitRange then refuses it once trimmed.
    while (found < 2 && !rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!part.empty())
            parts[found++] = part;
    }
    if (found == 0 || !SplitRange(Trim(parts[0]), fileSize, _mRangePos1, _mRangeSize1))
        Unsatisfiable("first range not satisfiable");
    // A comma calls for two ranges, so "0-9," is refused although its first range is good.
    if (found < 2)
        Unsatisfiable("second range missing");
    if (!SplitRange(Trim(parts[1]), fileSize, _mRangePos2, _mRangeSize2))
        Unsatisfiable("second range not satisfiable");
}

void HttpRange::Parse(int64_t fileSize, std::string_view strRange, int64_t& posStart1, int64_t& size1,
                      int64_t& posStart2, int64_t& size2)
{
    // Five integers on the stack: nothing to allocate, nothing to pool.
    HttpRange range;
    // This throws before the assignments below, so the caller's variables stay untouched on
    // failure.
    range.ParseRange(fileSize, strRange);
    posStart1 = range._mRangePos1;
    size1 = range._mRangeSize1;
    posStart2 = range._mRangePos2;
    size2 = range._mRangeSize2;
}

}  // namespace QelCommon
