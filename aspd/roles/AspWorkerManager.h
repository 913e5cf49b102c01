// The manager's table of worker slots: one slot per worker the site keeps,
// holding the worker's pid, 0 before its first start and while it is
// replaced, or -1 after a start that failed. Retiring workers are replaced
// at once; ended ones when the manager reaps them or at its timed check.
//
// A worker that ends sooner than kShortLifeMs after its start failed at
// its start: its slot's next start is due kFirstRetryMs later, doubling
// with each further failure up to kMaxRetryMs, until a worker of the slot
// has run kSteadyLifeMs. A run of such failures is reported once (one
// line, also on the manager's standard output; the first worker's own
// report stays, later workers start quiet) and counted when it ends.
// While every slot fails so and waits for its next start, the manager
// itself answers the waiting connections busy (see MainManager).
//
// Single-threaded: the manager's control loop makes every call.
#pragma once

#include "aspd/roles/IWorkerProcesses.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QelAspd {

class AspWorkerManager {
public:
    // Why the slots are looked at.
    enum class Check {
        Timed,  // the manager's periodic check: running workers are asked whether they ended
        Pass,   // every pass of its loop: reaped workers, due starts, replacements
    };

    static constexpr long kShortLifeMs = 1000;
    static constexpr long kFirstRetryMs = 1000;
    static constexpr long kMaxRetryMs = 60000;
    static constexpr long kSteadyLifeMs = 60000;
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
    // Reaps and replaces ended workers, starts those due.
    void CheckState(Check reason = Check::Timed);
    // A child the manager reaped with its wait status: its directory goes,
    // and its slot (if it has one) counts as ended whatever now holds that
    // pid.
    void ChildReaped(int pid, int status);
    // The site file was read again: count workers from now on, started
    // with root. Each worker is replaced in turn, the next once the one
    // before is done: the old one serves until its replacement has run
    // kShortLifeMs and is then asked to stop (it finishes what it took);
    // when the replacement fails at its start, the old one stays and the
    // rest are left as they are. Failed slots start at once.
    void Reload(int count, const std::string& root);
    // SIGUSR2 to every running worker; the table is dropped.
    void Stop();

    // Whether every slot's worker failed at its start and waits for its
    // next one: nobody else answers on the listener then. A worker that
    // only starts is waited for.
    bool AllStartsFailing() const;
    // A connection the manager answered busy, counted for the run's end.
    void CountBusyAnswer() { ++_run.BusyAnswers; }

    // The slots; empty once stopped.
    std::vector<int> Slots() const;
    // The workers being replaced after a reload, still serving.
    std::vector<int> Replaced() const;
    const std::string& SiteName() const { return _siteName; }

private:
    struct Slot {
        int Pid = 0;
        long StartedAt = 0;
        // Failed starts since a worker of this slot last ran kSteadyLifeMs.
        int Failures = 0;
        // When Pid is -1: the next start.
        long DueAt = 0;
        // Its last worker failed at its start, and none has run
        // kShortLifeMs since.
        bool Failing = false;
        // The worker a reload replaces, serving until Pid has proved
        // itself, and its start.
        int Replaced = 0;
        long ReplacedStartedAt = 0;
    };
    struct Ended {
        int Status = IWorkerProcesses::kNoStatus;
        long AtMs = 0;
    };
    struct Run {
        bool Open = false;
        int Failures = 0;
        long BusyAnswers = 0;
    };

    void StartSlot(Slot& slot, const std::string& what);
    void StartFailed(Slot& slot, int status);
    void CheckSlot(Slot& slot, Check reason, long now);
    // Whether pid ended (reaped, or found at a timed check), with how.
    std::optional<Ended> EndOf(int pid, Check reason, long now);
    // Writes the run's count, once it is over.
    void EndRun(const std::string& why);
    void EndRunWhenOver();
    void NextReplacement();
    bool Holds(int pid) const;
    void LogStart(const std::string& what, int pid);

    std::optional<std::vector<Slot>> _slots;
    bool _stopping = false;
    std::string _siteName;
    std::string _root_path;
    int _chld_Count;
    int _listener_fd;
    int _pipe_fd;
    std::shared_ptr<IWorkerProcesses> _processes;
    // Reaped pids that still stand in a slot.
    std::map<int, Ended> _reaped;
    Run _run;
    // Slots a reload has still to replace, in order.
    std::deque<std::size_t> _toReplace;
};

}  // namespace QelAspd
