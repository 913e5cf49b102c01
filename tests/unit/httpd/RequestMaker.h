// A parsed request as the intake leaves it, made from head text: request
// line, header table, normalised mapped path and query bytes.
#pragma once

#include "httpd/connection/RequestData.h"
#include "httpd/intake/RequestPreprocessor.h"

#include <string>
#include <string_view>

// The head must hold a request line with two spaces and the closing blank line; neither is
// checked. For "GET /a?x=1 HTTP/1.1", a "Host: h" line and the blank line, HeadersOffset is 21 and
// HeadLength 32, so 11 bytes go to the header parser.
inline QelHttpd::RequestData MakeRequest(std::string_view head)
{
    QelHttpd::RequestData request;
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    request.HeadersOffset = static_cast<int32_t>(lineEnd + 2);
    request.HeadLength = static_cast<int32_t>(head.find("\r\n\r\n") + 4);
    request.FirstLine.assign(line.begin(), line.end());
    request.ParseHttpHeader(bytes, request.HeadersOffset, request.HeadLength - request.HeadersOffset);
    const size_t sp1 = line.find(' ');
    // Searching from the end keeps any spaces inside the target in the URL.
    const size_t sp2 = line.rfind(' ');
    request.Method = std::string(line.substr(0, sp1));
    request.Protocol = std::string(line.substr(sp2 + 1));
    const std::string_view url = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = url.find('?');
    // A bare trailing "?" leaves QueryBytes unset, just as no "?" does.
    if (q != std::string_view::npos && q + 1 < url.size())
        request.QueryBytes.emplace(url.begin() + static_cast<std::ptrdiff_t>(q) + 1, url.end());
    request.RawUrlPath = std::string(url.substr(0, q));
    std::string safe;
    QelHttpd::RequestPreprocessor::TryGetSafePath(request.RawUrlPath, safe);
    request.Path = safe;
    request.MappedPath = safe;
    return request;
}
