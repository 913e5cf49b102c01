// The daemon's pid file: decimal ASCII, no line end. An earlier instance
// recorded there is stopped only when the number really names it: another
// process that runs our executable under our user. Any other number (a
// reused pid, our own) only makes the file stale.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace QelState {

// What identifies a running copy of the daemon.
struct ProcessIdentity {
    int pid = 0;
    // The executable's path, without a " (deleted)" suffix.
    std::string exe;
    uid_t uid = 0;
};

class PidFile {
public:
    static constexpr int kStopWaitMs = 5000;
    static constexpr int kEndWaitMs = 2000;
    // How long an earlier instance gets to end on SIGTERM (tests shorten it).
    static void SetStopWaitMs(int ms) noexcept;

    // The number in a pid file's text (surrounding white space and a sign
    // allowed); 0 for anything that is not an int32.
    static int Parse(std::string_view text);
    // The file's number; 0 when it is missing, unreadable or no number.
    static int ReadPid(const std::string& path);
    // Writes pid in decimal ASCII, replacing the file; false on failure
    // (errno tells why).
    static bool Write(const std::string& path, int pid);

    // The identity of a live process, from /proc; absent when it is gone,
    // a zombie, or not readable for us.
    static std::optional<ProcessIdentity> Identify(int pid);
    // The recorded process is an earlier instance of ourselves.
    static bool IsEarlierInstance(const ProcessIdentity& self, const std::optional<ProcessIdentity>& recorded);
    // The process has ended (gone, or a zombie nobody reaped yet).
    static bool Ended(int pid);

    // When the file names an earlier instance: SIGTERM, SIGKILL after the
    // stop wait, then wait until it has ended. Then the file is deleted.
    // Returns the pid that was stopped, or 0.
    static int ReplaceEarlierInstance(const std::string& path);
};

}  // namespace QelState
