// The manager process of one site: it opens the site's listening socket
// and the socketpair on which retiring workers announce themselves, keeps
// the site's number of workers running, and stops them when it is told to
// stop or its parent goes away. It never handles a request itself and runs
// on one thread: signal handlers only record, the control loop acts.
#pragma once

#include <string>

namespace QelAspd {

class StartupArgs;

class MainManager {
public:
    static constexpr int kPassMs = 500;
    // The timed check runs on the seventh pass and then every sixth.
    static constexpr int kPassesPerCheck = 6;
    static constexpr int kBacklog = 10240;
    static constexpr int kBindAttempts = 5;
    static constexpr int kBindBusyWaitMs = 200;
    static constexpr int kDeferAcceptSeconds = 3;
    static constexpr int kUnixSocketTimeoutMs = 15000;
    static constexpr int kUnixSocketMode = 0660;
    // At its stop the manager waits this long for its workers' drain and
    // unload, probing every kWorkerStopProbeMs.
    static constexpr int kWorkerStopWaitMs = 10000;
    static constexpr int kWorkerStopProbeMs = 20;

    // 0 after an orderly stop, 1 without a listening socket. Listener
    // errors propagate.
    static int RealMain(const StartupArgs& args);

    // The listening descriptor, 0 when no address is configured.
    static int CreateSocket(const StartupArgs& args);
    static int CreateTcpListener(int port, const std::string& ip);
    // Replaces only a socket left at path that nobody listens on; a live
    // socket or anything else there is an error.
    static int CreateUnixListener(const std::string& path);

    // The control loop; the signal handlers are in place since RealMain
    // began.
    static void WaitExit();
    static void SignalTimedCall();
    static void ParseSignal(int sig);

private:
    // Reaps every ended child (removing its folder); true when no child
    // is left.
    static bool ReapChildren();
    // Reaps the ended workers (removing their folders) until none is left
    // or timeoutMs has passed; true when none is left.
    static bool WaitForWorkers(int timeoutMs);
    static void ReadRetireNotice();
    static void RemoveSocketFile(const std::string& path);
};

}  // namespace QelAspd
