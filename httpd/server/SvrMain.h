// The life of the main server process after start-up: the control loop on
// the main thread, its 3-second checks, the signals that end it and the
// handler of exceptions that escape a thread.
#pragma once

#include <atomic>
#include <exception>

namespace QelHttpd {

class SvrMain {
public:
    static constexpr int kPollMs = 200;
    static constexpr int64_t kCheckEveryMs = 3000;

    static inline std::atomic<int> ParentPid{0};
    static inline std::atomic<int> ControlFd{0};
    // The runtime is ending after an unhandled exception.
    static inline std::atomic<bool> Fatal{false};
    // Once set never cleared; the control loop ends when it is set.
    static inline std::atomic<bool> ExitRequested{false};

    // Start, control loop, stop. Start-up failures propagate.
    static void RealMain(int controlFd);
    static void WaitExit();
    static void TimedCheckOther();
    // The handler of SIGINT, SIGTERM, SIGUSR1 and SIGUSR2: sets the flag.
    static void ParseSignal(int signal);
    // Ends the loop from any thread: sets the flag and wakes the poll with
    // SIGUSR1.
    static void SetExitSignal();
    static void CurrentDomainUnhandledException(std::exception_ptr error, bool isTerminating);

private:
    static void UpdateClock();
};

}  // namespace QelHttpd
