// The manager process of one site: it opens the site's listening socket
// and the socketpair on which retiring workers announce themselves, keeps
// the site's number of workers running, and stops them when it is told to
// stop or its parent goes away. SIGHUP has it read the site file again and
// replace its workers in turn, the socket staying open. It handles no
// request itself; only while every worker fails at its start does it
// answer the connections that wait with the busy reply, so that no client
// waits for a worker that cannot come. It runs on one thread: signal
// handlers only record, the control loop acts.
#pragma once

#include <cstddef>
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
    // While no worker can start, connections that wait are answered busy
    // by the manager, at most this many per wake-up, and kept until their
    // peers have read the answer (or this long).
    static constexpr int kMaxBusyAcceptsPerWake = 256;
    static constexpr int kBusyLingerMs = 3000;
    static constexpr std::size_t kMaxBusyHeld = 1024;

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
    enum class PassEnd { Done, Data, Interrupted };

    // One pass of the loop: waits kPassMs for a retire notice, answering
    // busy connections meanwhile when no worker can start.
    static PassEnd RunPass();
    // Accepts what waits and answers it busy; the number answered.
    static int AnswerBusy();
    // SIGHUP: the site file is read again and the workers replaced.
    static void ReloadSite();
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
