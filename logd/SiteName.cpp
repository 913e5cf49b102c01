#include "logd/SiteName.h"

#include <cstdint>

namespace QelLogServer {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogate, at most U+10FFFF), or 0; the code point in code.
std::size_t SequenceAt(std::string_view s, std::size_t i, char32_t& code) noexcept
{
    const auto lead = static_cast<uint8_t>(s[i]);
    std::size_t length;
    char32_t least;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, least = 0x80, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, least = 0x800, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, least = 0x10000, code = lead & 0x07;
    else
        return 0;
    if (s.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(s[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

bool IsLoadableSiteName(std::string_view name) noexcept
{
    if (name.empty() || name.front() == '.' || name.front() == '~' || name.back() == '~')
        return false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t code = 0;
        const std::size_t length = SequenceAt(name, i, code);
        // C0 and C1 controls, DEL and NUL among them.
        if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == '/')
            return false;
        i += length;
    }
    return true;
}

}  // namespace QelLogServer
