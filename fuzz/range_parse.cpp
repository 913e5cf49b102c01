// Fuzzes the Range header parser. Input: an optional first line with the
// file size in decimal, then the header value. Every accepted range must be
// non-empty and inside the file.
#include "common/HttpRange.h"
#include "fuzz/FuzzCheck.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace {

void CheckRange(int64_t fileSize, int64_t pos, int64_t size)
{
    FUZZ_CHECK(pos >= 0 && size > 0 && size <= fileSize && pos <= fileSize - size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int64_t fileSize = 1000;
    size_t newline = input.find('\n');
    if (newline != std::string_view::npos) {
        std::string_view first = input.substr(0, newline);
        std::from_chars(first.data(), first.data() + first.size(), fileSize);
        input.remove_prefix(newline + 1);
    }
    int64_t pos1 = 0, size1 = 0, pos2 = 0, size2 = 0;
    try {
        QelCommon::HttpRange::Parse(fileSize, input, pos1, size1, pos2, size2);
    } catch (const QelCommon::HttpRangeException&) {
        return 0;
    }
    CheckRange(fileSize, pos1, size1);
    if (input.find(',') == std::string_view::npos)
        FUZZ_CHECK(pos2 == 0 && size2 == 0);
    else
        CheckRange(fileSize, pos2, size2);
    return 0;
}
