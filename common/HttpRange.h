// Parses an HTTP "Range" header value against a file size into at most two
// byte ranges (start, length). Every accepted range is non-empty and lies
// inside the file; anything else raises HttpRangeException, which the
// caller answers with 416. No step can overflow, whatever the numbers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace QelCommon {

class HttpRangeException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpRange {
public:
    // A missing second range has position 0 and size 0.
    static void Parse(int64_t fileSize, std::string_view strRange, int64_t& posStart1, int64_t& size1,
                      int64_t& posStart2, int64_t& size2);

    void ParseRange(int64_t fileSize, std::string_view strRange);
    // One range: "N-M", "N-", "-N" (the last N bytes) or "N". False when it
    // does not parse, starts beyond the file, or would be empty.
    static bool SplitRange(std::string_view range, int64_t fileSize, int64_t& pos, int64_t& size);

    int64_t FileSize() const { return _mFileSize; }
    int64_t RangePos1() const { return _mRangePos1; }
    int64_t RangeSize1() const { return _mRangeSize1; }
    int64_t RangePos2() const { return _mRangePos2; }
    int64_t RangeSize2() const { return _mRangeSize2; }

private:
    int64_t _mFileSize = 0;
    int64_t _mRangePos1 = 0;
    int64_t _mRangeSize1 = 0;
    int64_t _mRangePos2 = 0;
    int64_t _mRangeSize2 = 0;
};

}  // namespace QelCommon
