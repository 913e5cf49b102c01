/*
 * Wraps the C library's regex calls for texts given by pointer and length. IsMatch and
 * TryMatchAndReplace compile their pattern on each call into a local CompiledRegex, which frees it
 * on every way out, and then run it through the regexec binding. A pattern that does not compile
 * looks the same to their callers as a text that does not match.
 */
#include "common/SyscallRegex.h"

#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace QelCommon {

// The build stops on a platform whose flags have other values, so callers may rely on the numbers.
static_assert(SyscallRegex::EXTENDED == 1 && SyscallRegex::ICASE == 2 && SyscallRegex::NEWLINE == 4 &&
              SyscallRegex::NOSUB == 8);

int SyscallRegex::regcomp(regex_t* preg, std::string_view pattern, int cflags)
{
    if (pattern.find('\0') != std::string_view::npos)
        return REG_BADPAT;
    // A view need not end in NUL, which regcomp needs, hence the copy.
    std::string terminated(pattern);
    return ::regcomp(preg, terminated.c_str(), cflags);
}

int SyscallRegex::regcomp(regex_t* preg, std::span<const uint8_t> pattern, int cflags)
{
    return regcomp(preg, std::string_view(reinterpret_cast<const char*>(pattern.data()), pattern.size()), cflags);
}

int SyscallRegex::regexec(const regex_t* preg, std::string_view text, std::span<RegMatch> pmatch, int eflags)
{
    // Offsets are handed back as 32-bit signed numbers, so a longer text could not be described.
    if (text.size() > static_cast<size_t>(INT_MAX))
        return REG_ESPACE;
    // REG_STARTEND reads the text's bounds from the first slot, so there is
    // always at least one; small requests stay on the stack.
    std::array<regmatch_t, 16> local;
    std::vector<regmatch_t> large;
    regmatch_t* slots = local.data();
    if (pmatch.size() > local.size()) {
        large.resize(pmatch.size());
        slots = large.data();
    }
    slots[0].rm_so = 0;
    slots[0].rm_eo = static_cast<regoff_t>(text.size());
    const char* data = text.empty() ? "" : text.data();
    // The count passed is the caller's, even when it is 0 and the first slot serves only for the
    // bounds. On failure pmatch is left as it was.
    int rc = ::regexec(preg, data, pmatch.size(), slots, eflags | REG_STARTEND);
    if (rc == 0) {
        for (size_t i = 0; i < pmatch.size(); ++i)
            pmatch[i] = RegMatch{static_cast<int32_t>(slots[i].rm_so), static_cast<int32_t>(slots[i].rm_eo)};
    }
    return rc;
}

size_t SyscallRegex::regerror(int errcode, const regex_t* preg, std::span<char> buffer)
{
    return ::regerror(errcode, preg, buffer.data(), buffer.size());
}

void SyscallRegex::regfree(regex_t* preg) { ::regfree(preg); }

std::string SyscallRegex::RegError(int errcode, const regex_t* preg)
{
    std::array<char, 2048> buffer{};
    if (regerror(errcode, preg, buffer) == 0)
        return {};
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

bool SyscallRegex::IsMatch(std::string_view txt, std::string_view regex, bool ignore)
{
    CompiledRegex compiled;
    if (compiled.Compile(regex, EXTENDED | NOSUB | (ignore ? ICASE : 0)) != 0)
        return false;
    return regexec(compiled.Get(), txt, {}, 0) == 0;
}

bool SyscallRegex::TryMatchAndReplace(std::string_view input, std::string_view replacement, std::string_view pattern,
                                      std::optional<std::string>& result, bool ignore)
{
    result.reset();
    CompiledRegex compiled;
    if (compiled.Compile(pattern, EXTENDED | (ignore ? ICASE : 0)) != 0)
        return false;
    std::array<RegMatch, 10> matches;
    if (regexec(compiled.Get(), input, matches, 0) != 0)
        return false;
    // Counting stops at the first group that is unset or empty, even if later ones matched:
    // "(a)|(b)" on "b" leaves group 1 unset, so usable is 1 and "$2" stays as written.
    size_t usable = 0;
    while (usable < matches.size() && matches[usable].StartOffset >= 0 && matches[usable].Length() > 0)
        ++usable;
    std::string out;
    out.reserve(replacement.size());
    for (size_t i = 0; i < replacement.size(); ++i) {
        char c = replacement[i];
        // Only one digit is read, so "$10" is group 1 followed by '0'. For "/a/12" and
        // "^/([a-z]+)/([0-9]+)$", group 2 spans 3 to 5 and "/x?id=$2" gives "/x?id=12".
        if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
            size_t group = static_cast<size_t>(replacement[i + 1] - '0');
            if (group < usable) {
                const RegMatch& m = matches[group];
                out.append(input.substr(static_cast<size_t>(m.StartOffset), static_cast<size_t>(m.Length())));
                ++i;
                continue;
            }
        }
        out += c;
    }
    // The result is the expanded replacement alone; input outside the match is not copied into it.
    result = std::move(out);
    return true;
}

}  // namespace QelCommon
