// A canned HTTP response carrying the built-in site icon, for
// "/favicon.ico" requests of applications without their own icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace QelCommon {

class QelFaviconIco {
public:
    // One 64 x 64 image of 32 bits per pixel in ICO format.
    static constexpr std::size_t kIconLength = 16958;

    static std::span<const uint8_t> Icon();
    // The status line and headers, ending with the blank line.
    static std::string_view Head();
    // Head followed by the icon: a complete response, built once.
    static std::span<const uint8_t> Data();
};

}  // namespace QelCommon
