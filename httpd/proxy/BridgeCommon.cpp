/*
 * Classifies an upstream response by its first 12 bytes: eight of version, then a blank and three
 * status digits. The expected texts are packed into integers at compile time, so a test loads the
 * same bytes from the span and compares whole values. Length checks come before the loads, and a
 * span too short for a test gets false.
 */
#include "httpd/proxy/BridgeCommon.h"

#include <cstring>
#include <string_view>

namespace QelHttpd::Bridge {

namespace {

// Byte i goes to bits 8*i, the layout a raw load has on a little-endian host, so these constants
// equal what Version and Code read. Load4(" 200") gives 0x30303220.
constexpr uint64_t Load8(std::string_view text) noexcept
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v |= uint64_t(uint8_t(text[i])) << (8 * i);
    return v;
}

constexpr uint32_t Load4(std::string_view text) noexcept
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= uint32_t(uint8_t(text[i])) << (8 * i);
    return v;
}

constexpr uint64_t kHttp10 = Load8("HTTP/1.0");
constexpr uint64_t kHttp11 = Load8("HTTP/1.1");
constexpr uint32_t k101 = Load4(" 101");
constexpr uint32_t k200 = Load4(" 200");
constexpr uint32_t k301 = Load4(" 301");
constexpr uint32_t k302 = Load4(" 302");
constexpr uint32_t k303 = Load4(" 303");
constexpr uint32_t k307 = Load4(" 307");
constexpr uint32_t k308 = Load4(" 308");

// Needs at least 8 bytes, which the callers check. memcpy is used because the buffer may start at
// an unaligned address.
uint64_t Version(std::span<const uint8_t> b) noexcept
{
    uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return v;
}

// Reads bytes 8 to 11, the blank included, so the span must hold 12 bytes.
uint32_t Code(std::span<const uint8_t> b) noexcept
{
    uint32_t v;
    std::memcpy(&v, b.data() + 8, 4);
    return v;
}

}  // namespace

bool Common::HasRespHttpHandleTag(std::span<const uint8_t> bytes) noexcept
{
    if (bytes.size() < 8)
        return false;
    const uint64_t v = Version(bytes);
    return v == kHttp10 || v == kHttp11;
}

bool Common::IsHttp11(std::span<const uint8_t> bytes) noexcept
{
    return bytes.size() >= 8 && Version(bytes) == kHttp11;
}

bool Common::IsHttpResponseHandler(std::span<const uint8_t> bytes) noexcept
{
    return bytes.size() >= 12 && HasRespHttpHandleTag(bytes);
}

bool Common::IsSwitching(std::span<const uint8_t> bytes) noexcept
{
    return IsHttpResponseHandler(bytes) && Code(bytes) == k101;
}

bool Common::IsHttp301_302(std::span<const uint8_t> bytes) noexcept
{
    if (!IsHttpResponseHandler(bytes))
        return false;
    const uint32_t c = Code(bytes);
    return c == k301 || c == k302;
}

bool Common::IsRedirect(std::span<const uint8_t> bytes) noexcept
{
    if (!IsHttpResponseHandler(bytes))
        return false;
    const uint32_t c = Code(bytes);
    return c == k301 || c == k302 || c == k303 || c == k307 || c == k308;
}

bool Common::IsHttp200(std::span<const uint8_t> bytes) noexcept
{
    return IsHttpResponseHandler(bytes) && Code(bytes) == k200;
}

int Common::StatusCode(std::span<const uint8_t> bytes) noexcept
{
    // The version is not examined here, only the blank after it. "HTTP/1.1 404" runs through 4, 40
    // and 404.
    if (bytes.size() < 12 || bytes[8] != ' ')
        return -1;
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9')
            return -1;
        code = code * 10 + (bytes[i] - '0');
    }
    return code;
}

bool Common::MayBecomeVersion(std::span<const uint8_t> bytes) noexcept
{
    static constexpr std::string_view kPrefix = "HTTP/1.";
    // From 8 bytes on the version tests can decide. An empty span counts as a possible start and
    // gives true.
    if (bytes.size() >= 8)
        return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i < kPrefix.size() ? bytes[i] != uint8_t(kPrefix[i]) : (bytes[i] != '0' && bytes[i] != '1'))
            return false;
    }
    return true;
}

}  // namespace QelHttpd::Bridge
