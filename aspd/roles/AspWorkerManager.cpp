/*
 * Keeps a fixed table of slots filled with worker processes and replaces each worker when it ends,
 * retires or a reload asks for it. Every start passes through StartSlot, and every failed start
 * through StartFailed, which either puts a slot back on its old worker or schedules a delayed
 * retry. CheckState drives the rest: it settles each slot from the ends recorded by ChildReaped or
 * found by polling, then closes a finished run of failures and moves on to the next queued
 * replacement. The process calls themselves go through IWorkerProcesses. Once Stop has dropped the
 * table, the other calls find none and do nothing to any slot.
 */
#include "aspd/roles/AspWorkerManager.h"

#include "aspd/roles/AspdChildHelper.h"

#include <algorithm>
#include <sys/wait.h>

namespace QelAspd {

namespace {

// The no-status value is tested first because it is not a wait status, so the wait macros must not
// be asked to decode it.
std::string DescribeEnd(int status)
{
    if (status == IWorkerProcesses::kNoStatus)
        return "it did not start";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Failure 1 waits 1000 ms, failure 3 waits 1000 << 2 = 4000 ms, and failure 7 would wait 64000 ms
// but is held at 60000. Clamping the doublings to 16 keeps the shift in range however long the
// failures go on.
long RetryDelayMs(int failures)
{
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::min(AspWorkerManager::kFirstRetryMs << doublings, AspWorkerManager::kMaxRetryMs);
}

}  // namespace

// A negative count gives an empty table. The default helper is built from the members, not from
// the parameters already moved from, so _processes has to stay declared after them.
AspWorkerManager::AspWorkerManager(std::string sitename, std::string root, int child_count, int listener, int pipefd,
                                   std::shared_ptr<IWorkerProcesses> processes)
    : _slots(std::vector<Slot>(static_cast<std::size_t>(std::max(child_count, 0)))),
      _siteName(std::move(sitename)),
      _root_path(std::move(root)),
      _chld_Count(std::max(child_count, 0)),
      _listener_fd(listener),
      _pipe_fd(pipefd),
      _processes(processes ? std::move(processes)
                           : std::make_shared<AspdChildHelper>(_siteName, _root_path, _listener_fd, _pipe_fd))
{
}

AspWorkerManager::~AspWorkerManager()
{
    if (_slots)
        Stop();
}

// Slots without a running worker are listed too, as 0 or -1, so a caller must not take every entry
// for a process.
std::vector<int> AspWorkerManager::Slots() const
{
    std::vector<int> pids;
    if (_slots)
        for (const Slot& slot : *_slots)
            pids.push_back(slot.Pid);
    return pids;
}

std::vector<int> AspWorkerManager::Replaced() const
{
    std::vector<int> pids;
    if (_slots)
        for (const Slot& slot : *_slots)
            if (slot.Replaced > 0)
                pids.push_back(slot.Replaced);
    return pids;
}

bool AspWorkerManager::Holds(int pid) const
{
    return _slots && std::any_of(_slots->begin(), _slots->end(),
                                 [pid](const Slot& slot) { return slot.Pid == pid || slot.Replaced == pid; });
}

// An empty table has to be excluded by hand, since all_of is true for no elements. A failing slot
// whose retry is now running has a positive Pid and makes the answer false.
bool AspWorkerManager::AllStartsFailing() const
{
    return _slots && !_slots->empty() && !_stopping && std::all_of(_slots->begin(), _slots->end(), [](const Slot& slot) {
               return slot.Failing && slot.Pid < 0;
           });
}

void AspWorkerManager::LogStart(const std::string& what, int pid)
{
    _processes->Log("QelAspd site " + _siteName + ": " + what + ": " +
                    (pid > 0 ? "worker " + std::to_string(pid) + " started." : "the worker did not start."));
}

// The start time is taken before the launch, so a worker's measured life includes the time the
// launch itself takes. An immediate failure goes straight to StartFailed, so the slot may hold -1,
// or its old worker again, on return.
void AspWorkerManager::StartSlot(Slot& slot, const std::string& what)
{
    if (_stopping) {
        slot.Pid = -1;
        return;
    }
    slot.StartedAt = _processes->NowMs();
    const auto started = _processes->StartWorker(_run.Open);
    slot.Pid = started.Pid > 0 ? started.Pid : -1;
    if (slot.Pid <= 0)
        StartFailed(slot, started.EndStatus);
    else if (!slot.Failing)  // a failing slot's tries are only counted
        LogStart(what, slot.Pid);
}

// Reached both from a launch that failed at once and from CheckSlot when a worker ended too soon.
// The two outcomes exclude each other: with an old worker still held there is no back-off and no
// failure is counted.
void AspWorkerManager::StartFailed(Slot& slot, int status)
{
    const std::string end = DescribeEnd(status);
    if (slot.Replaced > 0) {
        // The reload's worker cannot start: the one it was to replace
        // goes on, and so do the others.
        slot.Pid = slot.Replaced;
        // The old worker's own start time comes back with its pid; otherwise its life would be
        // counted from the failed replacement's start and a later end could look like a short one.
        slot.StartedAt = slot.ReplacedStartedAt;
        slot.Replaced = 0;
        _toReplace.clear();
        _processes->Tell("QelAspd site " + _siteName + ": a worker started after the site file was read again " +
                         "failed at its start (" + end + "); the running workers stay.");
        return;
    }
    slot.Pid = -1;
    slot.Failing = true;
    ++slot.Failures;
    const long delay = RetryDelayMs(slot.Failures);
    slot.DueAt = _processes->NowMs() + delay;
    // Only the first failure of a run is told; the following ones, from whatever slot, just raise
    // the count that EndRun writes.
    if (_run.Open) {
        ++_run.Failures;
        return;
    }
    _run = Run{true, 1, 0};
    _processes->Tell("QelAspd site " + _siteName + ": a worker failed at its start (" + end + "); next try in " +
                     std::to_string(delay / 1000) + " s. Further failed starts are counted until a worker runs.");
}

void AspWorkerManager::EndRun(const std::string& why)
{
    if (!_run.Open)
        return;
    _processes->Log("QelAspd site " + _siteName + ": " + std::to_string(_run.Failures) + " worker start(s) failed, " +
                    std::to_string(_run.BusyAnswers) + " connection(s) answered busy; " + why + ".");
    _run = Run{};
}

// The run belongs to the whole site, so it stays open while even one slot is failing.
void AspWorkerManager::EndRunWhenOver()
{
    if (_stopping)
        EndRun("the manager stops");
    else if (_slots && std::none_of(_slots->begin(), _slots->end(), [](const Slot& slot) { return slot.Failing; }))
        EndRun("workers run again");
}

void AspWorkerManager::Start()
{
    if (_stopping || !_slots)
        return;
    for (Slot& slot : *_slots)
        StartSlot(slot, "start");
}

// Only current pids are matched, so a notice from a worker already being replaced by a reload
// finds no slot and starts nothing. The old worker gets no signal here.
void AspWorkerManager::Switch(int oldpid)
{
    if (!_slots || _slots->empty() || _stopping || oldpid <= 0)
        return;
    const auto it =
        std::find_if(_slots->begin(), _slots->end(), [oldpid](const Slot& slot) { return slot.Pid == oldpid; });
    if (it == _slots->end())
        return;
    it->Pid = 0;
    StartSlot(*it, "worker " + std::to_string(oldpid) + " retires");
}

// A recorded end is used first and erased, so it counts once. Asking the system about that pid
// instead could hit an unrelated process that has taken over the number. Polling is left to timed
// checks, which also remove the directory that ChildReaped would have removed.
std::optional<AspWorkerManager::Ended> AspWorkerManager::EndOf(int pid, Check reason, long now)
{
    if (const auto reaped = _reaped.find(pid); reaped != _reaped.end()) {
        const Ended ended = reaped->second;
        _reaped.erase(reaped);
        return ended;
    }
    int status = IWorkerProcesses::kNoStatus;
    if (reason == Check::Timed && _processes->HasEnded(pid, status)) {
        _processes->RemoveTempDir(pid);
        return Ended{status, now};
    }
    return std::nullopt;
}

void AspWorkerManager::CheckSlot(Slot& slot, Check reason, long now)
{
    // If the old worker ends by itself, there is nothing to fall back on: a replacement failing
    // after this is retried with back-off like any other worker.
    if (slot.Replaced > 0 && EndOf(slot.Replaced, reason, now))
        slot.Replaced = 0;
    if (slot.Pid < 0) {
        if (now >= slot.DueAt) {
            StartSlot(slot, "retry");
            _processes->Pause(kPauseBetweenRestartsMs);
        }
        return;
    }
    if (slot.Pid == 0)
        return;
    const int pid = slot.Pid;
    const auto ended = EndOf(pid, reason, now);
    if (!ended) {
        const long life = now - slot.StartedAt;
        // Surviving the short-life limit ends the failing state, but the failure count stays until
        // the steady limit, so a worker that dies after 5 s does not reset the back-off.
        if (life >= kShortLifeMs) {
            slot.Failing = false;
            if (slot.Replaced > 0) {
                // The replacement has proved itself: the old worker stops
                // taking connections and finishes what it took.
                _processes->SignalStop(slot.Replaced);
                slot.Replaced = 0;
            }
        }
        if (life >= kSteadyLifeMs)
            slot.Failures = 0;
        return;
    }
    // Life runs to the recorded end, not to this check. A worker started at 5000, reaped at 5400
    // and looked at at 6200 lived 400 ms and so failed at its start.
    const long life = ended->AtMs - slot.StartedAt;
    if (life < kShortLifeMs) {
        StartFailed(slot, ended->Status);
        return;
    }
    // It ran: replaced at once, its slot's back-off kept for a while.
    slot.Failing = false;
    if (life >= kSteadyLifeMs)
        slot.Failures = 0;
    StartSlot(slot, "worker " + std::to_string(pid) + " ended");
    _processes->Pause(kPauseBetweenRestartsMs);
}

// The clock is read anew for each slot because starting a worker and pausing take time.
// Replacements come last, so a slot that has just released its old worker lets the next one begin
// in the same pass.
void AspWorkerManager::CheckState(Check reason)
{
    if (!_slots || _slots->empty() || _stopping)
        return;
    for (Slot& slot : *_slots)
        CheckSlot(slot, reason, _processes->NowMs());
    EndRunWhenOver();
    NextReplacement();
}

// The directory goes for any child, but an end is recorded only for a pid still in a slot. Retired
// workers have left the table by then, and a record for them would never be consumed.
void AspWorkerManager::ChildReaped(int pid, int status)
{
    if (pid <= 0)
        return;
    _processes->RemoveTempDir(pid);
    if (Holds(pid))
        _reaped[pid] = Ended{status, _processes->NowMs()};
}

// The new root is set before any start. Going from 4 slots to 2 stops the last two and queues the
// others; going from 2 to 4 queues the first two and starts slots 2 and 3 directly.
void AspWorkerManager::Reload(int count, const std::string& root)
{
    if (!_slots || _stopping)
        return;
    _root_path = root;
    _processes->SetRoot(root);
    const std::size_t wanted = static_cast<std::size_t>(std::max(count, 0));
    auto& slots = *_slots;
    while (slots.size() > wanted) {
        // A reaped pid is not signalled, as the number may belong to another process by now.
        for (const int pid : {slots.back().Pid, slots.back().Replaced})
            if (pid > 0 && !_reaped.count(pid))
                _processes->SignalStop(pid);
        slots.pop_back();
    }
    const std::size_t kept = slots.size();
    _chld_Count = static_cast<int>(wanted);
    _toReplace.clear();
    for (std::size_t i = 0; i < kept; ++i) {
        // A load may well be the fix: the back-off starts anew.
        slots[i].Failures = 0;
        if (slots[i].Replaced == 0)
            _toReplace.push_back(i);
    }
    // A new run starts with the next failure, its worker's report kept.
    EndRun("the site file is read again");
    slots.resize(wanted);
    for (std::size_t i = kept; i < wanted; ++i)
        StartSlot(slots[i], "start");
    NextReplacement();
}

// A successful replacement leaves Replaced set, so the next turn of the loop returns; a failed one
// empties the queue through StartFailed. Slots that were down hold no old worker and are started
// without waiting for each other.
void AspWorkerManager::NextReplacement()
{
    if (!_slots || _stopping)
        return;
    auto& slots = *_slots;
    while (!_toReplace.empty()) {
        if (std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return slot.Replaced > 0; }))
            return;  // one at a time
        const std::size_t i = _toReplace.front();
        _toReplace.pop_front();
        if (i >= slots.size())
            continue;
        Slot& slot = slots[i];
        if (slot.Pid > 0 && !_reaped.count(slot.Pid)) {
            // The old pid and start time are saved before the launch because StartFailed restores
            // the slot from them.
            slot.Replaced = slot.Pid;
            slot.ReplacedStartedAt = slot.StartedAt;
            slot.Pid = 0;
            StartSlot(slot, "site file read again, worker " + std::to_string(slot.Replaced) + " is replaced");
        } else if (slot.Pid < 0) {
            StartSlot(slot, "site file read again");
        }
    }
}

// Workers are signalled but not waited for. The flag is raised first so that an open run is closed
// with the stopping message, and the dropped table keeps the destructor from stopping twice.
void AspWorkerManager::Stop()
{
    if (!_slots || _stopping)
        return;
    _stopping = true;
    EndRunWhenOver();
    for (const Slot& slot : *_slots)
        for (const int pid : {slot.Pid, slot.Replaced})
            if (pid > 0 && !_reaped.count(pid))
                _processes->SignalStop(pid);
    _slots.reset();
    _reaped.clear();
    _toReplace.clear();
    _stopping = false;
}

}  // namespace QelAspd
