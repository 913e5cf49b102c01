// The process operations the manager's worker table needs: start, reap,
// signal and clean up after one worker. AspdChildHelper is the real one;
// tests give their own.
#pragma once

#include <string>

namespace QelAspd {

class IWorkerProcesses {
public:
    virtual ~IWorkerProcesses() = default;
    // Starts one worker; its pid while it runs, else -1.
    virtual int StartWorker() = 0;
    // Whether the child pid has ended; an ended child is reaped by this.
    virtual bool HasEnded(int pid) = 0;
    // Asks a worker to stop (SIGUSR2).
    virtual void SignalStop(int pid) = 0;
    virtual void RemoveTempDir(int pid) = 0;
    // Monotonic milliseconds.
    virtual long NowMs() = 0;
    virtual void Pause(int ms) = 0;
    virtual void Log(const std::string& text) = 0;
};

}  // namespace QelAspd
