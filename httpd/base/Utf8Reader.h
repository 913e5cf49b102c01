// Walks UTF-8 text one character at a time. A byte that does not start a
// well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF included) is one character of its own, reported as invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QelHttpd {

struct Utf8Char {
    char32_t Code;     // U+FFFD for an invalid byte
    std::size_t Size;  // bytes taken, at least 1
    bool Valid;
};

inline Utf8Char ReadUtf8Char(std::string_view s, std::size_t i) noexcept
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return {c, 1, true};
    std::size_t n;
    char32_t code;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, code = c & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    if (i + n > s.size())
        return {0xFFFD, 1, false};
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return {0xFFFD, 1, false};
        code = (code << 6) | (b(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0xFFFD, 1, false};
    return {code, n, true};
}

}  // namespace QelHttpd
