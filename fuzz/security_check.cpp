// Fuzzes the attack filter. Input: one flag byte (bit 0 = check the query),
// then method, path, query and forwarded-for separated by 0x1f. The cached
// and uncached verdicts agree, and checking the query never clears a
// request that is bad without it.
#include "fuzz/FuzzCheck.h"
#include "httpd/security/RequestSecurityModule.h"

#include <cstdint>
#include <string_view>

namespace {

std::string_view NextField(std::string_view& rest)
{
    size_t end = rest.find('\x1f');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using QelHttpd::RequestSecurityModule;
    if (size == 0)
        return 0;
    bool checkQuery = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view method = NextField(rest);
    std::string_view path = NextField(rest);
    std::string_view query = NextField(rest);
    std::string_view forwardedFor = NextField(rest);

    bool verdict = RequestSecurityModule::ParseBadRequest(method, path, query, forwardedFor, checkQuery);
    FUZZ_CHECK(RequestSecurityModule::IsBadRequest(method, path, query, forwardedFor, checkQuery) == verdict);
    FUZZ_CHECK(RequestSecurityModule::IsBadRequest(method, path, query, forwardedFor, checkQuery) == verdict);
    bool unchecked = RequestSecurityModule::IsBadRequest(method, path, query, forwardedFor, false);
    bool checked = RequestSecurityModule::IsBadRequest(method, path, query, forwardedFor, true);
    FUZZ_CHECK(!unchecked || checked);
    return 0;
}
