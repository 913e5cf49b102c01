/*
 * Formats dates and escapes text for use in HTTP responses.
 */
#include "common/HttpText.h"

#include <cstdio>
#include <ctime>

namespace QelCommon::HttpText {

std::string HttpDate(std::chrono::sys_seconds t)
{
    // Fixed English names keep the date independent of the process locale, which strftime would
    // follow.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const ::time_t secs = static_cast<::time_t>(t.time_since_epoch().count());
    ::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    // tm_year counts from 1900, so 94 prints as 1994; tm_mon counts from 0, which matches the
    // table.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string HtmlEscape(std::string_view text)
{
    std::string r;
    r.reserve(text.size());
    // A single pass over the input means that the ampersands added by replacements are not escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '"': r += "&quot;"; break;
        case '\'': r += "&#39;"; break;
        default: r += c;
        }
    }
    return r;
}

}  // namespace QelCommon::HttpText
