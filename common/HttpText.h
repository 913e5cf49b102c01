// Texts that responses of both servers carry: the HTTP date and HTML with
// caller text escaped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace QelCommon::HttpText {

// RFC 1123 date ("Tue, 15 Nov 1994 08:12:31 GMT").
std::string HttpDate(std::chrono::sys_seconds t);
// &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace QelCommon::HttpText
