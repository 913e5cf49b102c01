// The system-log and site-log writer of QelAspd. Whether the log daemon is
// there is decided at first use and checked again, at most once a second,
// while it is not: a daemon that starts (or restarts) later gets the lines
// from then on. While it is not there, system-log lines go to standard
// output with the local time and site-log records are dropped. Neither
// call ever throws.
#pragma once

#include <string_view>

namespace QelAspd {

class LogHelper {
public:
    // How long after a send that found no daemon the next one tries again.
    static constexpr long kRecheckMs = 1000;

    static void WriteSystemLog(std::string_view log) noexcept;
    static void WriteSiteLog(std::string_view sitename, std::string_view log) noexcept;
    // Whether records go to the daemon now.
    static bool DaemonAvailable() noexcept;
    // While held, system-log lines are dropped (a worker that starts
    // quiet, see StartupArgs::kEnvQuietStart).
    static void HoldSystemLog(bool hold) noexcept;
};

}  // namespace QelAspd
