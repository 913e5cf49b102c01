// The main thread of a daemon (QelLogd, QelStated) waits here: until one of
// the stop signals SIGUSR1, SIGUSR2, SIGTERM and SIGINT arrives, until a stop is
// requested from another thread, until the program's own running check
// fails, or - looked at only after a wait that timed out - until its parent
// process is gone. The state is process-wide because signal handlers reach
// it; each program routes the signals to its own thin handler, which calls
// OnSignal.
#pragma once

#include <functional>
#include <signal.h>

namespace QelCommon {

class DaemonWatch {
public:
    static constexpr int kParentCheckMs = 5000;
    using SignalHandler = void (*)(int);

    // Takes the current parent process as the one to watch.
    static void RecordParent() noexcept;
    static void RecordParent(int pid) noexcept;
    static int ParentPid() noexcept;
    // kill(parent, 0) fails, or the process is no longer our parent.
    static bool ParentGone() noexcept;

    // What a stop-signal handler calls: any non-zero signal asks for the
    // stop. Async-signal-safe.
    static void OnSignal(int sig) noexcept;
    // Asks for the stop and wakes the watch. Async-signal-safe; safe before
    // and after Run, when a signal to the own process would end it at once.
    static void RequestExit() noexcept;
    // Wakes the watch without asking for the stop (it then looks at the
    // running check again).
    static void Wake() noexcept;
    static bool ExitRequested() noexcept;
    // Forgets an earlier stop request (a second run in one process).
    static void Reset() noexcept;

    // Routes the stop signals to handler from now on, so a stop that comes
    // during start-up is taken as a request, not by the default action;
    // SIGHUP and SIGPIPE are ignored from now on.
    static void RouteSignals(SignalHandler handler) noexcept;
    // Routes the stop signals to handler and waits as described above,
    // parentCheckMs at a time. Before it returns the stop signals are
    // ignored by the whole process, so a second one (a stopper sends
    // SIGTERM and then SIGINT) cannot cut the orderly stop short.
    static void Run(SignalHandler handler, const std::function<bool()>& keepRunning = {},
                    int parentCheckMs = kParentCheckMs);
    // Sets the stop signals to be ignored by the whole process.
    static void IgnoreStopSignals() noexcept;
};

// Blocks the stop signals on the calling thread for its lifetime; a thread
// started meanwhile inherits the mask, so it never takes a stop signal.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() noexcept;
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    ::sigset_t _previous;
};

}  // namespace QelCommon
