// Lines for the operator's console: the server's standard error, which the
// launcher leaves on its own. Only what the operator must act on goes here
// (a site that could not be loaded, a site loaded with warnings, a start
// that failed); the details stay in the system log.
#pragma once

#include <string_view>

namespace QelHttpd::ConsoleReport {

void Line(std::string_view text);
// "QelHttpd: site 'NAME' was not loaded: REASON"
void SiteFailed(std::string_view site, std::string_view reason);
// "QelHttpd: site 'NAME' loaded with N warning(s); see sys.log"; nothing
// for 0.
void SiteWarnings(std::string_view site, int count);
// A system-log warning ("* Warning: ...") as "QelHttpd: Warning: ...".
void Warning(std::string_view text);

}  // namespace QelHttpd::ConsoleReport
