// The request and response headers the runtime knows by index: the
// general and entity headers first, then those of the request (or the
// response), each group in alphabetical order.
#pragma once

#include <string_view>

namespace QelAspd::Hosting::KnownHeaders {

inline constexpr int RequestHeaderMaximum = 40;
inline constexpr int ResponseHeaderMaximum = 30;
inline constexpr int HeaderContentLength = 11;
inline constexpr int HeaderContentType = 12;
inline constexpr int HeaderHost = 28;

// The name for an index; empty outside the table.
std::string_view GetKnownRequestHeaderName(int index) noexcept;
std::string_view GetKnownResponseHeaderName(int index) noexcept;
// The index of a request header name (letter case aside); -1 when none.
int GetKnownRequestHeaderIndex(std::string_view name) noexcept;

}  // namespace QelAspd::Hosting::KnownHeaders
