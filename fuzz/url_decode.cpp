// Fuzzes URL decoding: decoding never grows the text, the byte and text
// forms agree, and decoding undoes encoding exactly.
#include "common/MyHttpUtility.h"
#include "fuzz/FuzzCheck.h"

#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using QelCommon::MyHttpUtility;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string decoded = MyHttpUtility::UrlDecode(input);
    FUZZ_CHECK(decoded.size() <= input.size());
    FUZZ_CHECK(MyHttpUtility::UrlDecode(std::span<const uint8_t>(data, size)) == decoded);
    // Bytes that were not part of an escape pass unchanged.
    if (input.find('%') == std::string_view::npos)
        FUZZ_CHECK(decoded == input);
    FUZZ_CHECK(MyHttpUtility::UrlDecode(MyHttpUtility::UrlEncode(input)) == input);
    FUZZ_CHECK(MyHttpUtility::UrlDecodeToBytes(input).size() <= input.size());
    return 0;
}
