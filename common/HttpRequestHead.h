// Request-head readings shared by both servers' intakes: the Host value
// and the framing of a request body.
#pragma once

#include "common/RequestHttpHeader.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace QelCommon::HttpRequestHead {

// "Host" value: host without brackets; port from the text after the
// closing bracket or the last ':'. A port that is not a number leaves
// `port` unchanged; one outside 0..65535 gives 0. "[::1]" alone is host
// "::1" with the port unchanged.
void ParseHost(std::string_view value, std::string& host, int32_t& port);

// How a request announces its body.
struct BodyFraming {
    // Content-Length: decimal digits only, within 64 bits.
    std::optional<int64_t> ContentLength;
    // The Transfer-Encoding value, when the request has one.
    std::optional<std::string> TransferEncoding;

    // The value is exactly "chunked" (letter case aside).
    bool IsChunked() const noexcept;
};

enum class FramingError {
    None,
    // Not digits, beyond 64 bits, or beside Transfer-Encoding.
    BadContentLength,
    TransferEncodingWithContentLength,
};

// Reads Content-Length and Transfer-Encoding. On an error the framing is
// ambiguous and the request must be refused with 400.
FramingError ReadBodyFraming(const RequestHttpHeader& headers, BodyFraming& framing);

// How often the Transfer-Encoding lines of a header block (lines ended by
// CR LF, as the header table accepted them) name chunked, all lines
// counted: the table keeps identical repeats as one entry.
int CountChunkedCodings(std::span<const uint8_t> block) noexcept;

}  // namespace QelCommon::HttpRequestHead
