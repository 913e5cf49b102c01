// Fuzzes URL decoding: decoding never grows the text, the byte and text
// forms agree, and decoding undoes encoding exactly.
#include "common/MyHttpUtility.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using QelCommon::MyHttpUtility;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string decoded = MyHttpUtility::UrlDecode(input);
    Check(decoded.size() <= input.size());
    Check(MyHttpUtility::UrlDecode(std::span<const uint8_t>(data, size)) == decoded);
    // Bytes that were not part of an escape pass unchanged.
    if (input.find('%') == std::string_view::npos)
        Check(decoded == input);
    Check(MyHttpUtility::UrlDecode(MyHttpUtility::UrlEncode(input)) == input);
    Check(MyHttpUtility::UrlDecodeToBytes(input).size() <= input.size());
    return 0;
}
