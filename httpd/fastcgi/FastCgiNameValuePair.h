// The FastCGI name-value pair encoding of the PARAMS stream: per pair the
// name length, the value length, the name and the value. A length below
// 128 is one byte; a longer one is four bytes, big-endian, top bit set.
#pragma once

#include "httpd/fastcgi/FastCgiParams.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace QelHttpd::FastCgi {

class NameValuePair {
public:
    // The largest length the four-byte form holds.
    static constexpr int64_t kMaxLength = 0x7FFFFFFF;

    // The whole parameter block, pairs in order, built in one array of the
    // size computed first.
    static std::vector<uint8_t> GetData(const FastCgiParams& pairs);
    // Writes one length at pos and advances it. Throws
    // std::invalid_argument for a negative ("Length less than zero.") or
    // too large length, std::out_of_range ("index") when it does not fit.
    static void WriteLength(std::span<uint8_t> out, std::size_t& pos, int64_t length);
    static constexpr std::size_t LengthSize(std::size_t length) noexcept { return length < 128 ? 1 : 4; }
};

}  // namespace QelHttpd::FastCgi
