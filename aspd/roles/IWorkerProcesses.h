// The process operations the manager's worker table needs: start, reap,
// signal and clean up after one worker. AspdChildHelper is the real one;
// tests give their own.
#pragma once

#include <string>

namespace QelAspd {

class IWorkerProcesses {
public:
    // A wait status that is not known (fork failed, or someone else
    // reaped the child).
    static constexpr int kNoStatus = -1;

    // A start: the worker's pid while it runs; else -1, with the wait
    // status of a child that ended at once.
    struct Started {
        int Pid = -1;
        int EndStatus = kNoStatus;
    };

    virtual ~IWorkerProcesses() = default;
    // Starts one worker. quiet: it keeps its system-log lines to itself
    // until it has started, so a run of failed starts reports only once.
    virtual Started StartWorker(bool quiet) = 0;
    // Whether the child pid has ended; an ended child is reaped by this,
    // and status gets its wait status.
    virtual bool HasEnded(int pid, int& status) = 0;
    // Asks a worker to stop (SIGUSR2).
    virtual void SignalStop(int pid) = 0;
    virtual void RemoveTempDir(int pid) = 0;
    // The root handed to the workers started from now on.
    virtual void SetRoot(const std::string& root) = 0;
    // Monotonic milliseconds.
    virtual long NowMs() = 0;
    virtual void Pause(int ms) = 0;
    // A system-log line.
    virtual void Log(const std::string& text) = 0;
    // A system-log line that whoever started the manager sees too: also
    // written to its standard output.
    virtual void Tell(const std::string& text) = 0;
};

}  // namespace QelAspd
