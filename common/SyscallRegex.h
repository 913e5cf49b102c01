// POSIX extended regular expressions through the C library. Texts are
// matched by length (REG_STARTEND), so an embedded NUL never ends the text
// early. A pattern with an embedded NUL cannot be handed to regcomp whole
// and is refused as a bad pattern.
#pragma once

#include <regex.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace QelCommon {

class SyscallRegex {
public:
    enum REGCOMP_FLAGS : int32_t {
        NONE = 0,
        EXTENDED = REG_EXTENDED,
        ICASE = REG_ICASE,
        NEWLINE = REG_NEWLINE,
        NOSUB = REG_NOSUB,
    };

    struct RegMatch {
        int32_t StartOffset = -1;
        int32_t EndOffset = -1;
        int32_t Length() const { return EndOffset - StartOffset; }
    };

    // Thin bindings; the C result comes back unchanged. regexec reports
    // pmatch.size() matches and always matches the whole text.
    static int regcomp(regex_t* preg, std::string_view pattern, int cflags);
    static int regcomp(regex_t* preg, std::span<const uint8_t> pattern, int cflags);
    static int regexec(const regex_t* preg, std::string_view text, std::span<RegMatch> pmatch, int eflags);
    static size_t regerror(int errcode, const regex_t* preg, std::span<char> buffer);
    static void regfree(regex_t* preg);

    // The C library's text for errcode, or "".
    static std::string RegError(int errcode, const regex_t* preg);
    // False also when regex does not compile.
    static bool IsMatch(std::string_view txt, std::string_view regex, bool ignore);
    // On a match, result is replacement with "$0".."$9" replaced in one pass
    // by the text of that match (for the leading matches that are not
    // empty); the inserted text is never scanned again.
    static bool TryMatchAndReplace(std::string_view input, std::string_view replacement, std::string_view pattern,
                                   std::optional<std::string>& result, bool ignore);
};

// One regex_t that is compiled at most once and freed exactly once. It
// never moves, since the C library may keep pointers into it.
class CompiledRegex {
public:
    CompiledRegex() = default;
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;
    ~CompiledRegex()
    {
        if (compiled_)
            ::regfree(&regex_);
    }

    // The regcomp result; 0 means compiled.
    int Compile(std::string_view pattern, int cflags)
    {
        int rc = SyscallRegex::regcomp(&regex_, pattern, cflags);
        compiled_ = rc == 0;
        return rc;
    }
    const regex_t* Get() const { return &regex_; }

private:
    regex_t regex_{};
    bool compiled_ = false;
};

}  // namespace QelCommon
