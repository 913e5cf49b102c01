/*
 * Checks header names and values character by character against fixed sets, without using the
 * locale.
 */
#include "common/HttpSyntax.h"

namespace QelCommon::HttpSyntax {

bool IsTokenChar(unsigned char c) noexcept
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool IsToken(std::string_view text) noexcept
{
    if (text.empty())
        return false;
    // The cast keeps bytes above 127 from becoming negative where char is signed; they match no
    // case and are refused.
    for (char c : text)
        if (!IsTokenChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool IsSafeFieldValue(std::string_view value) noexcept
{
    // The length 3 is needed: without it the view would end at the NUL and search only for CR and
    // LF.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsSafeField(std::string_view name, std::string_view value) noexcept
{
    return IsToken(name) && IsSafeFieldValue(value);
}

}  // namespace QelCommon::HttpSyntax
