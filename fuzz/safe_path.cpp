// Fuzzes the request-path check: a path it accepts, decoded once as the
// URL map reads it, starts at the root, names no parent or current
// directory, and carries no backslash or control byte.
#include "common/MyHttpUtility.h"
#include "fuzz/FuzzCheck.h"
#include "httpd/intake/RequestPreprocessor.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void CheckSegments(std::string_view path)
{
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        FUZZ_CHECK(seg != "." && seg != ".." && seg != "...");
        FUZZ_CHECK(seg.find("....") == std::string_view::npos);
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using QelHttpd::RequestPreprocessor;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string safe;
    const bool accepted = RequestPreprocessor::TryGetSafePath(input, safe);
    std::string again;
    FUZZ_CHECK(accepted == (RequestPreprocessor::CheckPath(input, again) == RequestPreprocessor::PathVerdict::Safe));
    if (!accepted)
        return 0;
    FUZZ_CHECK(safe == again);
    FUZZ_CHECK(!safe.empty() && safe.front() == '/');
    const std::string decoded = QelCommon::MyHttpUtility::UrlDecode(safe);
    FUZZ_CHECK(!decoded.empty() && decoded.front() == '/');
    for (unsigned char c : decoded)
        FUZZ_CHECK(c >= 32 && c != 127 && c != '\\');
    CheckSegments(decoded);
    return 0;
}
