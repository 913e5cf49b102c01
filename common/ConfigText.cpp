/*
 * Gives the configuration readers stateless helpers for text, numbers and paths. Case folding and
 * blank tests look at ASCII characters and ignore the locale, so other UTF-8 bytes pass unchanged.
 * The trimming and splitting functions return views into the caller's text, which has to outlive
 * them. The integer parsers report bad input with an empty result instead of throwing.
 */
#include "common/ConfigText.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <type_traits>

namespace QelCommon::ConfigText {

bool IsBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) noexcept
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) noexcept
{
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
    return s;
}

static char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = Lower(c);
    return r;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) noexcept
{
    // The length test comes first because the subtraction is unsigned and would wrap for a suffix
    // longer than the text.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view separators, bool dropEmpty)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        // Split at ";", "a;;b" gives "a", "" and "b", or just "a" and "b" with dropEmpty. Empty
        // text gives one empty part, or none with dropEmpty.
        const std::size_t pos = s.find_first_of(separators, start);
        const std::string_view part = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (!dropEmpty || !part.empty())
            parts.push_back(part);
        if (pos == std::string_view::npos)
            return parts;
        start = pos + 1;
    }
}

template <class T>
static std::optional<T> ParseInteger(std::string_view s) noexcept
{
    s = Trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Requiring a digit here turns away a second sign, as in "+-5", and a blank after the sign.
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return std::nullopt;
    // Parse the magnitude wide enough for the most negative value.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // Fails for text left over, as in "12x", and for a magnitude that does not fit 64 bits.
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    using U = std::make_unsigned_t<T>;
    const uint64_t limit = negative ? uint64_t(U(1) << (sizeof(T) * 8 - 1)) : uint64_t(std::numeric_limits<T>::max());
    if (magnitude > limit)
        return std::nullopt;
    // Subtracting 1 before and after the negation reaches the lowest value without signed
    // overflow: 2147483648 goes to 2147483647, -2147483647 and then -2147483648. For "-0" the
    // steps are -1, 1 and 0.
    if (negative)
        return static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
    return static_cast<T>(magnitude);
}

std::optional<int32_t> TryParseInt32(std::string_view s) noexcept { return ParseInteger<int32_t>(s); }
std::optional<int64_t> TryParseInt64(std::string_view s) noexcept { return ParseInteger<int64_t>(s); }

std::string FullPath(std::string_view path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec)
        p = fs::path(path);
    // Folds '.' and '..' by text alone, so links are not followed and the path need not exist.
    std::string r = p.lexically_normal().string();
    if (!path.empty() && path.back() == '/' && (r.empty() || r.back() != '/'))
        r += '/';
    return r;
}

std::string WithTrailingSlash(std::string path)
{
    // Empty text becomes "/", the file system root, so a caller for whom empty means unset has to
    // test for that first.
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

}  // namespace QelCommon::ConfigText
