/*
 * Builds the allocator setting by appending to the inherited list, whose entries are separated by
 * colons: "a=1" becomes "a=1:glibc.malloc.tcache_count=2".
 */
#include "tools/qels/AllocatorTunables.h"

#include <string_view>

namespace Qels {

std::string HttpdAllocatorTunables(const char* inherited)
{
    constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
    const std::string own = std::string(kCacheCount) + "=2";
    const std::string_view given = inherited ? inherited : "";
    if (given.empty())
        return own;
    // Any mention of the setting counts, whatever its value.
    if (given.find(kCacheCount) != std::string_view::npos)
        return std::string(given);
    return std::string(given) + ":" + own;
}

}  // namespace Qels
