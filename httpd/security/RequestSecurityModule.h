// The main server's attack-signature filter: fixed lists of extensions and
// substrings and two lists of POSIX expressions, with the verdicts of
// earlier requests remembered.
#pragma once

#include <cstddef>
#include <string_view>

namespace QelHttpd {

class RequestSecurityModule {
public:
    // The verdict, from the cache when this request (all five values) was
    // judged before. path is relative to the site's virtual root and starts
    // with '/'; absent values are passed empty.
    static bool IsBadRequest(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view forwardedFor, bool checkQuery);
    // The verdict without the cache.
    static bool ParseBadRequest(std::string_view method, std::string_view path, std::string_view query,
                                std::string_view forwardedFor, bool checkQuery);
    // Whether a file extension (lower-case, no dot) is one of the plain
    // static kinds that GET may always fetch; exact comparison.
    static bool IsStaticExtension(std::string_view extension);
    // Entries in the verdict cache.
    static size_t CachedVerdicts();
};

}  // namespace QelHttpd
