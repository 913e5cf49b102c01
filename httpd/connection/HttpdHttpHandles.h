// Every response the main server writes by itself: fixed error answers,
// redirects, the status page and the heads of static-file responses.
// Texts are ASCII (any other character becomes '?'), except
// CreateError502, which keeps UTF-8. Text embedded in a page is
// HTML-escaped; a Location value has its control characters
// percent-encoded, so no caller text can change the page or the head.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd::Httpd {

class HttpdHttpHandles {
public:
    using Bytes = std::vector<uint8_t>;
    using Fixed = std::span<const uint8_t>;
    using UtcTime = std::chrono::sys_seconds;

    static constexpr std::string_view ProductName = "Qel";
    static constexpr std::string_view ServerHeader = "Server: Qel";
    // The text of a 500 page: what a client sees of an internal failure,
    // whose details go to the system log.
    static constexpr std::string_view InternalErrorText = "The server could not complete the request.";

    static Fixed HttpHandle_400();
    static Fixed HttpHandle_403();
    static Fixed HttpHandle_408();  // a request too slow to arrive
    static Fixed HttpHandle_429();
    static Fixed HttpHandle_501();
    static Fixed HttpHandle_503();
    static Fixed HttpHandle_504();
    static Fixed HttpHandle_505();
    static Fixed HttpHandle_416();
    static Fixed NoContent();
    // The same bytes every time; callers never change them.
    static Fixed Error502();

    static Bytes GotoUrl_302(std::string_view url);
    static Bytes GotoUrl_301(std::string_view url);
    static Bytes Welcome();
    static Bytes Error500(std::string_view text);
    static Bytes CreateError502(std::string_view text);
    static Bytes NotFound(std::string_view path);
    static Bytes NotFoundMsg(std::string_view text);

    static Bytes CreateHttpHandle_200(std::string_view contentType, int64_t length, std::string_view etag,
                                      UtcTime lastModified, bool keepAlive, bool gzip,
                                      std::span<const std::string> headerLines);
    // The same into `out`, reusing its memory.
    static void CreateHttpHandle_200(Bytes& out, std::string_view contentType, int64_t length,
                                     std::string_view etag, UtcTime lastModified, bool keepAlive, bool gzip,
                                     std::span<const std::string> headerLines);
    // A text; the caller encodes it.
    static std::string CreateHttpHandle_206(std::string_view contentType, int64_t start, int64_t length,
                                            int64_t fileSize, std::string_view etag, UtcTime lastModified,
                                            bool keepAlive, std::span<const std::string> headerLines);
    // A 304 carries what the 200 would have carried for the same request:
    // its tag (weak for a compressed body) and header lines such as Vary,
    // so caches keep keying and validating the stored variant.
    static Bytes CreateHttpHandle304(std::string_view etag, UtcTime lastModified, bool keepAlive,
                                     std::span<const std::string> headerLines = {}, bool weakTag = false);

    // ---- building blocks ----
    // RFC 1123 date ("Tue, 15 Nov 1994 08:12:31 GMT").
    static std::string HttpDate(UtcTime t);
    // The Date value: the cached clock converted to UTC.
    static std::string NowHttpDate();
    // UTF-8 text to ASCII bytes: every character outside ASCII (one per
    // UTF-16 unit, invalid bytes one each) becomes '?'.
    static std::string ToAscii(std::string_view text);
    // &, <, >, " and ' as character references.
    static std::string HtmlEscape(std::string_view text);
    // Control characters (0x00-0x1F, 0x7F) as %XX.
    static std::string EscapeControls(std::string_view text);
};

}  // namespace QelHttpd::Httpd
