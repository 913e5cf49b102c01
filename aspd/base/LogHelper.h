// The system-log and site-log writer of QelAspd. Whether the log daemon is
// there is decided at first use and checked again, at most once a second,
// while it is not: a daemon that starts (or restarts) later gets the lines
// from then on. While it is not there, system-log lines go to standard
// output with the local time and site-log records are dropped. A
// system-log line that a busy daemon does not take within a short wait is
// counted; the count follows the next line the daemon takes, or goes with
// SendUnsentCount. No call ever throws.
#pragma once

#include <string_view>

namespace QelAspd {

class LogHelper {
public:
    // How long after a send that found no daemon the next one tries again.
    static constexpr long kRecheckMs = 1000;

    static void WriteSystemLog(std::string_view log) noexcept;
    static void WriteSiteLog(std::string_view sitename, std::string_view log) noexcept;
    // The count of system-log lines a busy daemon did not take, when there
    // is one, to the daemon without waiting (the worker's timed check);
    // false while the daemon still takes nothing.
    static bool SendUnsentCount() noexcept;
    // Whether records go to the daemon now.
    static bool DaemonAvailable() noexcept;
    // While held, system-log lines are dropped (a worker that starts
    // quiet, see StartupArgs::kEnvQuietStart).
    static void HoldSystemLog(bool hold) noexcept;
};

}  // namespace QelAspd
