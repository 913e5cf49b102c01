#include "aspd/roles/AspWorkerManager.h"

#include "aspd/roles/AspdChildHelper.h"

#include <algorithm>

namespace QelAspd {

AspWorkerManager::AspWorkerManager(std::string sitename, std::string root, int child_count, int listener, int pipefd,
                                   std::shared_ptr<IWorkerProcesses> processes)
    : _child_pids(std::vector<int>(static_cast<std::size_t>(std::max(child_count, 0)), 0)),
      _siteName(std::move(sitename)),
      _root_path(std::move(root)),
      _chld_Count(std::max(child_count, 0)),
      _listener_fd(listener),
      _pipe_fd(pipefd),
      _processes(processes ? std::move(processes)
                           : std::make_shared<AspdChildHelper>(_siteName, _root_path, _listener_fd, _pipe_fd)),
      _startedAt(static_cast<std::size_t>(_chld_Count), 0)
{
}

AspWorkerManager::~AspWorkerManager()
{
    if (_child_pids)
        Stop();
}

int AspWorkerManager::StartOne()
{
    if (_stopping)
        return -1;
    return _processes->StartWorker();
}

void AspWorkerManager::LogStart(const std::string& what, int pid)
{
    _processes->Log("QelAspd site " + _siteName + ": " + what + ": " +
                    (pid > 0 ? "worker " + std::to_string(pid) + " started." : "the worker did not start."));
}

void AspWorkerManager::Start()
{
    if (_stopping || !_child_pids)
        return;
    for (std::size_t i = 0; i < _child_pids->size(); ++i) {
        (*_child_pids)[i] = StartOne();
        _startedAt[i] = _processes->NowMs();
        LogStart("start", (*_child_pids)[i]);
    }
}

void AspWorkerManager::Switch(int oldpid)
{
    if (!_child_pids || _child_pids->empty() || _stopping || oldpid <= 0)
        return;
    auto& slots = *_child_pids;
    const auto it = std::find(slots.begin(), slots.end(), oldpid);
    if (it == slots.end())
        return;
    const std::size_t i = static_cast<std::size_t>(it - slots.begin());
    slots[i] = 0;
    slots[i] = StartOne();
    _startedAt[i] = _processes->NowMs();
    LogStart("worker " + std::to_string(oldpid) + " retires", slots[i]);
}

void AspWorkerManager::CheckState(Check reason)
{
    if (!_child_pids || _child_pids->empty() || _stopping)
        return;
    auto& slots = *_child_pids;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const int pid = slots[i];
        if (pid == 0)
            continue;
        if (pid > 0) {
            if (!_reaped.count(pid) && !_processes->HasEnded(pid))
                continue;
            _reaped.erase(pid);
            _processes->RemoveTempDir(pid);
            if (reason == Check::ChildEnded && _processes->NowMs() - _startedAt[i] < kShortLifeMs) {
                slots[i] = -1;
                _processes->Log("QelAspd site " + _siteName + ": worker " + std::to_string(pid) +
                                " ended right after its start; it is started again at the next check.");
                continue;
            }
        } else if (reason != Check::Timed) {
            continue;
        }
        slots[i] = StartOne();
        _startedAt[i] = _processes->NowMs();
        LogStart(pid > 0 ? "worker " + std::to_string(pid) + " ended" : "retry", slots[i]);
        _processes->Pause(kPauseBetweenRestartsMs);
    }
}

void AspWorkerManager::ChildReaped(int pid)
{
    if (pid <= 0)
        return;
    _processes->RemoveTempDir(pid);
    if (_child_pids && std::find(_child_pids->begin(), _child_pids->end(), pid) != _child_pids->end())
        _reaped.insert(pid);
}

void AspWorkerManager::Stop()
{
    if (!_child_pids || _stopping)
        return;
    _stopping = true;
    for (int pid : *_child_pids)
        if (pid > 0 && !_reaped.count(pid))
            _processes->SignalStop(pid);
    _child_pids.reset();
    _reaped.clear();
    _stopping = false;
}

}  // namespace QelAspd
