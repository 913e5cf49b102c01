/*
 * Builds ready-to-send HTTP/1.1 refusals, each with Connection: close, and the HTML frame of an
 * error page. Responses with a computed Content-Length are put together once, on first use, in
 * function-local statics; the others are literals. Callers get spans over that storage, so they
 * own nothing and must not free it.
 */
#include "aspd/requests/AspNetHttpHeaders.h"

namespace QelAspd::AspxCore::AspNetHttpHeaders {

namespace {

std::span<const uint8_t> Bytes(std::string_view s)
{
    // The span borrows the view's memory, so a temporary string passed here would leave it
    // dangling.
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kError400Body =
    "<html><head><title>400 Bad Request</title></head><body><h2>Bad Request</h2></body></html>\r\n";

const std::string& Error400Text()
{
    static const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(kError400Body.size()) + "\r\nConnection: close\r\n\r\n" +
                                    std::string(kError400Body);
    return text;
}

std::string Complete(std::string_view statusLine, std::string_view body, bool withBody)
{
    // Content-Length is the body's size even when withBody is false, so the HEAD answer states the
    // length that GET would send: 87 for the 404 page.
    std::string text = "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (withBody)
        text += body;
    return text;
}

constexpr std::string_view kError408Body =
    "<html><head><title>408 Request Timeout</title></head><body><h2>Request Timeout</h2></body></html>\r\n";
constexpr std::string_view kError404Body =
    "<html><head><title>404 Not Found</title></head><body><h2>Not Found</h2></body></html>\r\n";

}  // namespace

std::span<const uint8_t> Error400() { return Bytes(Error400Text()); }

std::span<const uint8_t> RequestTimeout408()
{
    static const std::string text = Complete("408 Request Timeout", kError408Body, true);
    return Bytes(text);
}

std::span<const uint8_t> NotFound404()
{
    static const std::string text = Complete("404 Not Found", kError404Body, true);
    return Bytes(text);
}

std::span<const uint8_t> NotFound404Head()
{
    static const std::string text = Complete("404 Not Found", kError404Body, false);
    return Bytes(text);
}

std::span<const uint8_t> BadRequest400()
{
    // The view's length stops before the literal's terminating zero, so that byte is not sent.
    return Bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::span<const uint8_t> NotImplemented501()
{
    return Bytes("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string PageFrame(std::string_view innerHtml)
{
    std::string page = "<html><head><title>Error</title></head><body>\n";
    // Inserted as it is, so the argument must already be HTML, with any plain text encoded.
    page.append(innerHtml);
    page.append("</body></html>");
    return page;
}

}  // namespace QelAspd::AspxCore::AspNetHttpHeaders
