// Fuzzes the worker's path normaliser: whatever comes in, the path starts
// at the root, names no parent or current directory, holds no backslash or
// empty segment, and normalising it again changes nothing.
#include "aspd/requests/RequestPreprocessor.h"
#include "fuzz/FuzzCheck.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using QelAspd::AspxCore::RequestPreprocessor;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string safe = RequestPreprocessor::GetSafePath(input);
    FUZZ_CHECK(!safe.empty() && safe.front() == '/');
    FUZZ_CHECK(safe.find('\\') == std::string::npos);
    FUZZ_CHECK(safe == "/" || safe.find("//") == std::string::npos);
    std::size_t start = 1;
    while (start < safe.size()) {
        std::size_t end = safe.find('/', start);
        if (end == std::string::npos)
            end = safe.size();
        const std::string_view seg = std::string_view(safe).substr(start, end - start);
        FUZZ_CHECK(seg != "." && seg != ".." && seg != "...");
        FUZZ_CHECK(seg.find("....") == std::string_view::npos);
        start = end + 1;
    }
    FUZZ_CHECK(RequestPreprocessor::GetSafePath(safe) == safe);
    return 0;
}
