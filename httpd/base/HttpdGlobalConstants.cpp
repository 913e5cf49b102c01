/*
 * Turns a span of whole seconds into uptime text, measuring the launcher's span as the current
 * local second minus the stored start second.
 */
#include "httpd/base/HttpdGlobalConstants.h"

#include "httpd/base/TimeHelper.h"

#include <cstdio>
#include <limits>

namespace QelHttpd {

std::string HttpdGlobalConstants::ParentRunTimeString()
{
    // A clock set back before the start gives a negative span, shown as zero.
    return TimeNumToString(TimeHelper::NowMsec() / 1000 - QelHttpdMain::StartTimeSec.load());
}

std::string HttpdGlobalConstants::TimeNumToString(int64_t seconds)
{
    // Whole-second arithmetic: a double split of the day drifts by a second.
    if (seconds < 0)
        seconds = 0;
    // 93784 seconds leave 1 day and 7384, shown as "1 days, 02:03:04".
    const int64_t days = seconds / 86400;
    const int64_t rest = seconds % 86400;
    const long long shownDays = days > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : days;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld days, %02d:%02d:%02d", shownDays, int(rest / 3600), int(rest % 3600 / 60),
                  int(rest % 60));
    return buf;
}

}  // namespace QelHttpd
