/*
 * Maps header indexes to names and request header names back to indexes, using two constant
 * tables. A name's position in its table is its index, so reordering entries changes what every
 * caller's index means.
 */
#include "aspd/hosting/KnownHeaders.h"

#include "common/ConfigText.h"

#include <array>

namespace QelAspd::Hosting::KnownHeaders {

namespace {

// The first twenty names, indexes 0 to 19, agree with the response table. After that they part:
// index 20 is Accept here and Accept-Ranges there.
constexpr std::array<std::string_view, RequestHeaderMaximum> kRequest{
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade",
    "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset",
    "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host", "If-Match",
    "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Referer", "Range", "TE", "User-Agent",
};

// Too many names would not compile, but too few would leave empty names at the end, so the maximum
// must change together with the list.
constexpr std::array<std::string_view, ResponseHeaderMaximum> kResponse{
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade",
    "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept-Ranges", "Age",
    "ETag", "Location", "Proxy-Authenticate", "Retry-After", "Server", "Set-Cookie", "Vary", "WWW-Authenticate",
};

// These checks tie the named constants to the table, so a shifted entry, such as Host leaving
// index 28, stops the build.
static_assert(kRequest[HeaderHost] == "Host");
static_assert(kRequest[HeaderContentLength] == "Content-Length");
static_assert(kRequest[HeaderContentType] == "Content-Type");

}  // namespace

std::string_view GetKnownRequestHeaderName(int index) noexcept
{
    // The range is tested before the cast, which would turn a negative index into a huge one.
    return (index >= 0 && index < RequestHeaderMaximum) ? kRequest[static_cast<size_t>(index)] : std::string_view{};
}

std::string_view GetKnownResponseHeaderName(int index) noexcept
{
    return (index >= 0 && index < ResponseHeaderMaximum) ? kResponse[static_cast<size_t>(index)] : std::string_view{};
}

int GetKnownRequestHeaderIndex(std::string_view name) noexcept
{
    for (size_t i = 0; i < kRequest.size(); ++i)
        if (QelCommon::ConfigText::EqualsNoCase(kRequest[i], name))
            return static_cast<int>(i);
    // Indexes start at 0, so callers must test for a negative result, not for zero.
    return -1;
}

}  // namespace QelAspd::Hosting::KnownHeaders
