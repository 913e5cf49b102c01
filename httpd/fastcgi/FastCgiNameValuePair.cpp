/*
 * Encodes request parameters in two passes: the first adds up the size of the block, the second
 * fills it through one running position. LengthSize decides the one- or four-byte form in both
 * passes, so the position ends exactly at the block's end.
 */
#include "httpd/fastcgi/FastCgiNameValuePair.h"

#include <algorithm>
#include <stdexcept>

namespace QelHttpd::FastCgi {

void NameValuePair::WriteLength(std::span<uint8_t> out, std::size_t& pos, int64_t length)
{
    if (length < 0)
        throw std::invalid_argument("Length less than zero.");
    if (length > kMaxLength)
        throw std::invalid_argument("Length too large.");
    const std::size_t size = LengthSize(static_cast<std::size_t>(length));
    // Testing pos first keeps the subtraction from wrapping around when pos is already past the
    // end.
    if (pos > out.size() || out.size() - pos < size)
        throw std::out_of_range("index");
    if (size == 1) {
        out[pos++] = static_cast<uint8_t>(length);
        return;
    }
    // 300 is 0x12C and is written as 80 01 2C with a zero byte after the 80; a reader tells the
    // form from the top bit of the first byte.
    out[pos++] = static_cast<uint8_t>((length >> 24) & 0x7F) | 0x80;
    out[pos++] = static_cast<uint8_t>(length >> 16);
    out[pos++] = static_cast<uint8_t>(length >> 8);
    out[pos++] = static_cast<uint8_t>(length);
}

std::vector<uint8_t> NameValuePair::GetData(const FastCgiParams& pairs)
{
    std::size_t total = 0;
    for (const auto& [name, value] : pairs.Pairs())
        total += LengthSize(name.size()) + LengthSize(value.size()) + name.size() + value.size();
    std::vector<uint8_t> block(total);
    std::size_t pos = 0;
    for (const auto& [name, value] : pairs.Pairs()) {
        WriteLength(block, pos, static_cast<int64_t>(name.size()));
        WriteLength(block, pos, static_cast<int64_t>(value.size()));
        pos = static_cast<std::size_t>(std::copy(name.begin(), name.end(), block.begin() + pos) - block.begin());
        pos = static_cast<std::size_t>(std::copy(value.begin(), value.end(), block.begin() + pos) - block.begin());
    }
    return block;
}

}  // namespace QelHttpd::FastCgi
