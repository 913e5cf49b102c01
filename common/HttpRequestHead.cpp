/*
 * Reads the Host value and the body framing out of a request head. ReadBodyFraming fills a
 * BodyFraming from the parsed headers, and IsChunked then interprets its stored coding.
 * CountChunkedCodings works on the raw header block instead, so it also sees repeated lines.
 */
#include "common/HttpRequestHead.h"

#include "common/ConfigText.h"
#include "common/HttpSyntax.h"

#include <algorithm>
#include <charconv>

namespace QelCommon::HttpRequestHead {

void ParseHost(std::string_view value, std::string& host, int32_t& port)
{
    std::string_view hostPart = value;
    std::optional<std::string_view> portText;
    if (!value.empty() && value[0] == '[') {
        // A bracketed IPv6 literal: its colons never start the port.
        const size_t close = value.find(']');
        if (close != std::string_view::npos) {
            // For "[::1]:443" close is 4, so the host is "::1" and the port text is "443".
            hostPart = value.substr(1, close - 1);
            std::string_view rest = value.substr(close + 1);
            if (!rest.empty() && rest[0] == ':')
                portText = rest.substr(1);
        }
    } else if (const size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        hostPart = value.substr(0, colon);
        portText = value.substr(colon + 1);
    }
    if (portText) {
        if (auto v = ConfigText::TryParseInt32(*portText))
            port = (*v < 0 || *v > 65535) ? 0 : *v;
    }
    // Without a closing bracket the whole value arrives here, so "[::1" still becomes "::1", with
    // no port read.
    while (!hostPart.empty() && hostPart.front() == '[')
        hostPart.remove_prefix(1);
    while (!hostPart.empty() && hostPart.back() == ']')
        hostPart.remove_suffix(1);
    host.assign(hostPart);
}

bool BodyFraming::IsChunked() const noexcept
{
    return TransferEncoding && ConfigText::EqualsNoCase(ConfigText::TrimChars(*TransferEncoding, " \t"), "chunked");
}

FramingError ReadBodyFraming(const RequestHttpHeader& headers, BodyFraming& framing)
{
    // Clears what an earlier request may have left in a reused object.
    framing = BodyFraming{};
    const auto te = headers.Item("Transfer-Encoding");
    const auto cl = headers.Item("Content-Length");
    if (te)
        framing.TransferEncoding.emplace(*te);
    // Each header could give a different end of the body, so neither is preferred.
    if (te && cl)
        return FramingError::TransferEncodingWithContentLength;
    if (cl) {
        const std::string_view v = *cl;
        // from_chars would accept "-5", so the digits are checked first; this also refuses blanks
        // and lists such as "5, 5".
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return FramingError::BadContentLength;
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Digits alone can still be too large: 9223372036854775808 is one above the int64 maximum
        // and fails here.
        if (ec != std::errc() || p != v.data() + v.size())
            return FramingError::BadContentLength;
        framing.ContentLength = n;
    }
    return FramingError::None;
}

int CountChunkedCodings(std::span<const uint8_t> block) noexcept
{
    std::string_view rest(reinterpret_cast<const char*>(block.data()), block.size());
    int count = 0;
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        // A last line without CR LF is still examined, and the emptied rest then ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !ConfigText::EqualsNoCase(line.substr(0, colon), "Transfer-Encoding"))
            continue;
        // "gzip, chunked" adds one; two separate lines of "chunked" add up to two.
        HttpSyntax::ForEachListElement(line.substr(colon + 1), [&](std::string_view coding) {
            if (ConfigText::EqualsNoCase(coding, "chunked"))
                ++count;
        });
    }
    return count;
}

}  // namespace QelCommon::HttpRequestHead
