// Recognising request methods and splitting a request line without
// allocating strings for the method and the version.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace QelCommon {

class HttpFirstLineHelper {
public:
    struct RequestLine {
        // Both views point at the helper's own name table, so callers may
        // compare them by address.
        std::string_view Method;
        // A view into the line passed to Split.
        std::span<const uint8_t> Url;
        std::string_view Version;
    };

    // The first two bytes look like the start of a known method (CONNECT and
    // lower-case methods fail). Meant for the first bytes of a connection.
    static bool TryFastCheckHttpRequestMethod(std::span<const uint8_t> reqData) noexcept;

    // Splits "METHOD SP url SP VERSION" (the line without its CR LF). The
    // method must be one of GET HEAD POST PUT DELETE OPTIONS TRACE PATCH
    // CONNECT and the version "HTTP/1.0" or "HTTP/1.1"; none otherwise.
    // Throws std::invalid_argument when the method's space is the version's
    // space (the URL length would be negative), which callers answer as a
    // bad request rather than an unknown method or version.
    static std::optional<RequestLine> Split(std::span<const uint8_t> line);

    // The first 8 bytes of an 8-character ASCII text as a little-endian number.
    static uint64_t GetAsciiStringAsLong(std::string_view str);
    // The first 8 bytes of an array as a little-endian number.
    static uint64_t GetMaskAsLong(std::span<const uint8_t> bytes);

    static constexpr int kSlotCount = 37;
    static constexpr int kPrefixSlotCount = 25;
};

}  // namespace QelCommon
