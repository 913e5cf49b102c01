// Byte tests on the first bytes of an upstream response: the status line's
// version and code, compared as whole integers.
#pragma once

#include <cstdint>
#include <span>

namespace QelHttpd::Bridge {

class Common {
public:
    // Starts with "HTTP/1.0" or "HTTP/1.1".
    static bool HasRespHttpHandleTag(std::span<const uint8_t> bytes) noexcept;
    static bool IsHttp11(std::span<const uint8_t> bytes) noexcept;
    // At least 12 bytes and an HTTP/1.x version first.
    static bool IsHttpResponseHandler(std::span<const uint8_t> bytes) noexcept;
    static bool IsSwitching(std::span<const uint8_t> bytes) noexcept;
    static bool IsHttp301_302(std::span<const uint8_t> bytes) noexcept;
    // 301, 302, 303, 307 or 308: a redirect whose Location the proxy rewrites.
    static bool IsRedirect(std::span<const uint8_t> bytes) noexcept;
    static bool IsHttp200(std::span<const uint8_t> bytes) noexcept;
    // The three status digits, or -1 when bytes 9-11 are not digits.
    static int StatusCode(std::span<const uint8_t> bytes) noexcept;
    // Fewer than 8 bytes that are still the start of "HTTP/1.0" or
    // "HTTP/1.1": a status line that has not fully arrived.
    static bool MayBecomeVersion(std::span<const uint8_t> bytes) noexcept;
};

}  // namespace QelHttpd::Bridge
