/*
 * Compiles an expression on construction and answers yes-or-no matches until it is disposed.
 */
#include "common/RegexMatcher.h"

#include <stdexcept>

namespace QelCommon {

RegexMatcher::RegexMatcher(std::string_view pattern, bool ignore)
    : _regex(std::make_unique<CompiledRegex>())
{
    int flags = SyscallRegex::EXTENDED | SyscallRegex::NOSUB | (ignore ? SyscallRegex::ICASE : 0);
    int rc = _regex->Compile(pattern, flags);
    if (rc != 0) {
        // The message is built from the compiled object, so this must come before the reset.
        std::string message = SyscallRegex::RegError(rc, _regex->Get());
        _regex.reset();
        throw std::runtime_error(message);
    }
}

RegexMatcher::~RegexMatcher() { Dispose(false); }

bool RegexMatcher::IsMatch(std::string_view input) const
{
    // The pointer is also null in a moved-from matcher.
    if (!_regex)
        throw std::logic_error("RegexMatcher is not initialized");
    // Any non-zero result, errors included, reads as no match.
    return SyscallRegex::regexec(_regex->Get(), input, {}, 0) == 0;
}

void RegexMatcher::Dispose() { Dispose(true); }

void RegexMatcher::Dispose(bool)
{
    if (disposedValue)
        return;
    _regex.reset();
    disposedValue = true;
}

}  // namespace QelCommon
