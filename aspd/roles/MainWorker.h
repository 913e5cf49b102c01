// The life of a worker process: prepare the process (open-file limit, its
// own temporary directory, the site's user), start the host, then run the
// control loop on the main thread, which replaces unloaded domains, watches
// the parent and retires the process when it has used too much memory or
// processor time. A retiring or stopping worker stops accepting, tells the
// manager once, lets what it took finish (about 8 s at most), unloads and
// empties its temporary directory.
#pragma once

#include "aspd/host/IWorkerHost.h"
#include "common/AllocatorGiveBack.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace QelAspd {

class StartupArgs;

// What the recycling rules read, and the waits; the real ones by default.
struct WorkerReadings {
    std::function<long()> ResidentBytes;  // the own process's resident memory; -1 unknown
    std::function<long()> CpuSeconds;     // the own process's user + system time; -1 unknown
    std::function<long()> NowTicks;       // monotonic milliseconds
    std::function<int()> LocalHour;       // 0..23
    std::function<void(int)> Sleep;       // milliseconds

    static WorkerReadings Current();
};

// How fast the control loop goes: a pass of PassMs, the first domain check
// and parent watch after QuietPasses passes, then every 3 and 6 passes.
struct WorkerPace {
    int PassMs = 500;
    int QuietPasses = 20;

    // "pass=MS,quiet=N", any subset; the rest stays as it is.
    static WorkerPace Parse(std::string_view text);
};

class MainWorker {
public:
    static constexpr int kPassMs = WorkerPace{}.PassMs;
    // Passes before the domain check and the parent watch begin (~10 s).
    static constexpr int kQuietPasses = WorkerPace{}.QuietPasses;
    // Test knob for the pace, read once when the worker starts (and
    // removed from the environment).
    static constexpr const char* PaceVariable = "QEL_WORKER_PACE";
    static constexpr long kLimitCheckEveryMs = 20001;
    static constexpr int kDrainPasses = 8;
    static constexpr int kDrainPassMs = 990;
    static constexpr int kMinCpuLimitSeconds = 10;
    static constexpr int kBusyRequests = 3;

    // managerFd: the worker's end of the manager's socketpair, 0 for none.
    MainWorker(const StartupArgs& args, IWorkerHost& host, int managerFd,
               WorkerReadings readings = WorkerReadings::Current());

    // The worker process: 0 after an orderly stop, 1 when it could not
    // take the site's user.
    static int RealMain(const StartupArgs& args);

    // The control loop; returns when the worker is to stop. RealMain puts
    // the signal handlers in place first.
    void WaitExit();
    // Parent watch, then the limit check at most every ~20 s.
    void SignalTimedCall();
    // The recycling rules.
    void CheckAutoExit();
    // Writes the retire notice (the own pid) at most once.
    void SendSwitchSignal();
    // Stop accepting, notice, drain, unload, empty the temporary directory.
    void Shutdown();
    // The handler of SIGINT, SIGTERM, SIGUSR1 and SIGUSR2.
    static void ParseSignal(int sig);

    // The pace of every later control loop (tests).
    static void SetPace(WorkerPace pace);
    static WorkerPace Pace();

    bool Stopping() const noexcept { return _stop.load(); }
    bool NoticeSent() const noexcept { return _noticeSent; }
    void SetTempDirectory(std::string dir) { _tempDirectory = std::move(dir); }

private:
    void Log(const std::string& text) const;

    IWorkerHost& _host;
    WorkerReadings _readings;
    int _managerFd;
    int _listenFd;
    int _parentPid;
    int _maxCpuSeconds;
    int _maxMemoryMiB;
    std::string _siteName;
    std::string _tempDirectory;
    std::atomic<bool> _stop{false};
    bool _noticeSent = false;
    long _lastLimitCheck;
    // After a load, memory goes back to the system once no request runs
    // and the pool's extra threads have ended.
    QelCommon::AllocatorGiveBack _giveBack;
    std::size_t _poolThreads = 0;
};

}  // namespace QelAspd
