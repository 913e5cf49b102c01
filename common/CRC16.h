// CRC-16 with the polynomial 0x1021, initial value 0, no reflection and no
// final xor (the XMODEM variant): "123456789" gives 0x31C3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace QelCommon {

class CRC16 {
public:
    static uint16_t Parse(std::span<const uint8_t> content) noexcept;
    // Over count bytes from offset; throws std::out_of_range when that runs
    // past the end of content.
    static uint16_t Parse(std::span<const uint8_t> content, size_t offset, size_t count);
};

}  // namespace QelCommon
