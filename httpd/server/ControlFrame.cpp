/*
 * Turns launcher bytes and environment text into checked values, and builds the ping reply,
 * without I/O or shared state. Bad input shows in the result, as a cleared flag, false, an absent
 * value or the current time.
 */
#include "httpd/server/ControlFrame.h"

#include "httpd/base/HttpdText.h"
#include "httpd/base/Utf8Reader.h"

namespace QelHttpd::ControlFrame {

Header ParseHeader(std::span<const uint8_t, kHeaderSize> bytes) noexcept
{
    Header h;
    // Seven high bits, then eight low ones: 0x81 0x2C gives (1 << 8) | 44 = 300.
    h.Length = (int(bytes[0] & 0x7F) << 8) | bytes[1];
    h.Command = bytes[3];
    // The lower bound keeps BodyLength from going negative, so Valid must be checked before the
    // length is used.
    h.Valid = (bytes[0] & 0x80) != 0 && bytes[2] == 0 && h.Length >= kMinLength && h.Length <= kMaxLength;
    return h;
}

std::array<uint8_t, 16> BuildPingReply(int32_t residentMiB, int32_t cpuSeconds) noexcept
{
    std::array<uint8_t, 16> reply{0x80, 0x10, 0x00, Ping};
    const auto put = [&](std::size_t at, int32_t value) {
        const auto v = static_cast<uint32_t>(value);
        // Shifts give little-endian order on any host: 300 becomes 2C 01 00 00.
        for (std::size_t i = 0; i < 4; ++i)
            reply[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(4, residentMiB);
    put(8, cpuSeconds);
    put(12, 0);
    return reply;
}

bool IsPlainSiteName(std::string_view name) noexcept
{
    if (name.empty() || name == "." || name == ".." || name.front() == '.' || name.front() == '~' ||
        name.back() == '~')
        return false;
    for (std::size_t i = 0; i < name.size();) {
        const Utf8Char c = ReadUtf8Char(name, i);
        if (!c.Valid || c.Code < 0x20 || c.Code == 0x7F || (c.Code >= 0x80 && c.Code <= 0x9F) || c.Code == '/')
            return false;
        // Steps by whole characters, so no check starts inside a multi-byte sequence.
        i += c.Size;
    }
    return true;
}

int64_t ResolveStartTimeSec(std::optional<std::string_view> text, int64_t nowSec) noexcept
{
    if (!text || text->empty())
        return nowSec;
    const auto v = HttpdText::TryParseInt64(*text);
    if (!v || *v > nowSec)
        return nowSec;
    return *v;
}

std::optional<int> ParseControlFd(std::optional<std::string_view> text) noexcept
{
    if (!text)
        return std::nullopt;
    const auto v = HttpdText::TryParseInt32(*text);
    if (!v || *v <= 0)
        return std::nullopt;
    return *v;
}

}  // namespace QelHttpd::ControlFrame
