/*
 * Builds the fixed HTTP error replies as byte spans, ready to be sent, and wraps given markup in a
 * small HTML error page. The spans own nothing: each points into a string literal or a
 * function-local static, so callers need not copy them.
 */
#include "aspd/AspNetHttpHeaders.h"

namespace QelAspd::AspxCore::AspNetHttpHeaders {

namespace {

std::span<const uint8_t> Bytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kError400Body =
    "<html><head><title>400 Bad Request</title></head><body><h2>Bad Request</h2></body></html>\r\n";

const std::string& Error400Text()
{
    // Built on the first call and kept, so the span over it stays valid; the length is computed
    // from the body, so the two cannot disagree.
    static const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(kError400Body.size()) + "\r\nConnection: close\r\n\r\n" +
                                    std::string(kError400Body);
    return text;
}

}  // namespace

std::span<const uint8_t> Error400() { return Bytes(Error400Text()); }

std::span<const uint8_t> BadRequest400()
{
    return Bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::span<const uint8_t> NotImplemented501()
{
    return Bytes("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string PageFrame(std::string_view innerHtml)
{
    std::string page = "<html><head><title>Error</title></head><body>\n";
    page.append(innerHtml);
    page.append("</body></html>");
    return page;
}

}  // namespace QelAspd::AspxCore::AspNetHttpHeaders
