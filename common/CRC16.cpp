/*
 * Computes the checksum with one table lookup per byte instead of eight shifts.
 */
#include "common/CRC16.h"

#include <array>
#include <stdexcept>

namespace QelCommon {

namespace {

constexpr uint16_t kPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Bits shifted past bit 15 are never tested and fall away in the cast. For i = 1, seven
        // shifts give 0x8000 and the eighth yields 0x1021.
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

// Built at compile time, so there is no first-use race.
constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t CRC16::Parse(std::span<const uint8_t> content) noexcept
{
    uint16_t crc = 0;
    for (uint8_t b : content)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

uint16_t CRC16::Parse(std::span<const uint8_t> content, size_t offset, size_t count)
{
    // Subtracting after the first test avoids overflow in offset + count. An offset equal to the
    // size passes with count 0.
    if (offset > content.size() || count > content.size() - offset)
        throw std::out_of_range("CRC16: offset and count run past the end of the content");
    return Parse(content.subspan(offset, count));
}

}  // namespace QelCommon
