// The system-log and site-log writer of QelAspd. Whether the log daemon is
// there is decided once, at first use: when it is not, system-log lines go
// to standard output with the local time and site-log records are dropped.
// Neither call ever throws.
#pragma once

#include <string_view>

namespace QelAspd {

class LogHelper {
public:
    static void WriteSystemLog(std::string_view log) noexcept;
    static void WriteSiteLog(std::string_view sitename, std::string_view log) noexcept;
    // Whether records go to the daemon (decided on the first call).
    static bool DaemonAvailable() noexcept;
    // While held, system-log lines are dropped (a worker that starts
    // quiet, see StartupArgs::kEnvQuietStart).
    static void HoldSystemLog(bool hold) noexcept;
};

}  // namespace QelAspd
