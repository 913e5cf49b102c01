/*
 * Writes operator messages to standard error, one line each. The other functions only build their
 * text and hand it to Line, which flattens line breaks and writes under one process-wide lock.
 */
#include "httpd/server/ConsoleReport.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace QelHttpd::ConsoleReport {

void Line(std::string_view text)
{
    static std::mutex lock;
    std::string line(text);
    // One line each: a message that spans lines is joined.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line.push_back('\n');
    std::lock_guard guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void SiteFailed(std::string_view site, std::string_view reason)
{
    Line("QelHttpd: site '" + std::string(site) + "' was not loaded: " + std::string(reason));
}

void SiteWarnings(std::string_view site, int count)
{
    if (count <= 0)
        return;
    Line("QelHttpd: site '" + std::string(site) + "' loaded with " + std::to_string(count) +
         (count == 1 ? " warning" : " warnings") + "; see sys.log for the details");
}

void Warning(std::string_view text)
{
    // Leading asterisks and blanks go, so "* Warning: x" prints as "QelHttpd: Warning: x"; a text
    // made of nothing else is kept whole.
    const auto from = text.find_first_not_of("* ");
    Line("QelHttpd: " + std::string(from == std::string_view::npos ? text : text.substr(from)));
}

}  // namespace QelHttpd::ConsoleReport
