// The manager's table of worker slots: one slot per worker the site keeps,
// holding the worker's pid, 0 before its first start and while it is
// replaced, or -1 after a start that failed. Retiring workers are replaced
// at once; ended ones when the manager reaps them or at its timed check.
// Single-threaded: the manager's control loop makes every call.
#pragma once

#include "aspd/roles/IWorkerProcesses.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace QelAspd {

class AspWorkerManager {
public:
    // Why the slots are looked at.
    enum class Check {
        Timed,       // the manager's periodic check: every slot is served
        ChildEnded,  // after SIGCHLD: failed and short-lived slots wait for the timed check
    };

    // A worker that ends sooner than this after its start is restarted by
    // the timed check only, so a worker that cannot start does not loop.
    static constexpr long kShortLifeMs = 1000;
    static constexpr int kPauseBetweenRestartsMs = 20;

    AspWorkerManager(std::string sitename, std::string root, int child_count, int listener, int pipefd,
                     std::shared_ptr<IWorkerProcesses> processes = nullptr);
    ~AspWorkerManager();
    AspWorkerManager(const AspWorkerManager&) = delete;
    AspWorkerManager& operator=(const AspWorkerManager&) = delete;

    // Fills every slot.
    void Start();
    // Replaces the worker that sent a retire notice; it finishes by itself.
    void Switch(int oldpid);
    // Reaps and replaces ended workers, retries failed starts.
    void CheckState(Check reason = Check::Timed);
    // A child the manager reaped: its directory goes, and its slot (if it
    // has one) counts as ended whatever now holds that pid.
    void ChildReaped(int pid);
    // SIGUSR2 to every running worker; the table is dropped.
    void Stop();

    // The slots; empty once stopped.
    std::vector<int> Slots() const { return _child_pids.value_or(std::vector<int>{}); }
    const std::string& SiteName() const { return _siteName; }

private:
    int StartOne();
    void LogStart(const std::string& what, int pid);

    std::optional<std::vector<int>> _child_pids;
    bool _stopping = false;
    std::string _siteName;
    std::string _root_path;
    int _chld_Count;
    int _listener_fd;
    int _pipe_fd;
    std::shared_ptr<IWorkerProcesses> _processes;
    // Start time of each slot's worker.
    std::vector<long> _startedAt;
    // Reaped pids that still stand in a slot.
    std::set<int> _reaped;
};

}  // namespace QelAspd
