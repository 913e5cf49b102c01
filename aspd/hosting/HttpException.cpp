/*
 * Carries an HTTP status and an optional inner exception, and renders both as an HTML fragment;
 * the shorter constructors delegate to the last one, with 500 as the default status.
 */
#include "aspd/hosting/HttpException.h"

#include "common/HttpText.h"

namespace QelAspd::Hosting {

HttpException::HttpException(const std::string& message) : HttpException(500, message) {}

HttpException::HttpException(int httpCode, const std::string& message) : HttpException(httpCode, message, nullptr) {}

HttpException::HttpException(int httpCode, const std::string& message, std::exception_ptr inner)
    : std::runtime_error(message), _httpCode(httpCode), _inner(std::move(inner))
{
}

std::string HttpException::GetHtmlErrorMessage() const
{
    using QelCommon::HttpText::HtmlEscape;
    std::string html = "<h2>" + std::to_string(_httpCode) + " " + HtmlEscape(what()) + "</h2>";
    if (_inner) {
        try {
            // An exception_ptr cannot be inspected directly, so it is rethrown and caught here to
            // reach its message.
            std::rethrow_exception(_inner);
        } catch (const std::exception& e) {
            html += "<p>" + HtmlEscape(e.what()) + "</p>";
        } catch (...) {
            html += "<p>Unknown error.</p>";
        }
    }
    return html;
}

}  // namespace QelAspd::Hosting
