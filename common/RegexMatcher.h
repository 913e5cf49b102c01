// A POSIX extended expression compiled once (no sub-matches) and matched
// many times, from any number of threads at once.
#pragma once

#include "common/SyscallRegex.h"

#include <memory>
#include <string_view>

namespace QelCommon {

class RegexMatcher {
public:
    // Throws std::runtime_error with the C library's error text when the
    // pattern does not compile.
    RegexMatcher(std::string_view pattern, bool ignore);
    RegexMatcher(RegexMatcher&&) noexcept = default;
    RegexMatcher& operator=(RegexMatcher&&) noexcept = default;
    ~RegexMatcher();

    // Throws std::logic_error("RegexMatcher is not initialized") after
    // Dispose.
    bool IsMatch(std::string_view input) const;
    // Frees the compiled expression; later calls do nothing.
    void Dispose();

private:
    void Dispose(bool disposing);

    std::unique_ptr<CompiledRegex> _regex;
    bool disposedValue = false;
};

}  // namespace QelCommon
