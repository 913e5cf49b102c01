/*
 * Binds the daemon's two clocks to the system's, dividing NowTimeTicks by 1000 with the remainder
 * dropped, and converts times with the reentrant localtime_r.
 */
#include "logd/LogClock.h"

#include "common/QelFuncs.h"

namespace QelLogServer {

LogClock LogClock::System()
{
    return LogClock{
        [] { return static_cast<int64_t>(QelCommon::QelFuncs::NowTimeTicks() / 1000); },
        [] { return std::time(nullptr); },
    };
}

std::tm LocalTime(std::time_t t) noexcept
{
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

}  // namespace QelLogServer
