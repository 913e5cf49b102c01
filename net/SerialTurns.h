// Runs tasks one at a time. A caller that finds another thread running
// them leaves its task to that thread and returns at once instead of
// sleeping on a lock: a burst of callers then costs queue places, not
// blocked pool threads, each of which the pool would replace with a new one.
#pragma once

#include "common/Completion.h"

#include <deque>
#include <mutex>

namespace QelNetEngine {

class SerialTurns {
public:
    using Task = QelCommon::Completion<void()>;

    // Runs the task, after those queued before it, on this thread, or
    // queues it for the thread that runs turns now. No two tasks ever run
    // at the same time. A task that throws reaches the program's handler;
    // the others still run.
    void Run(Task task);

    // Tasks queued and not started yet.
    std::size_t Waiting();

private:
    bool Pop(Task& task);

    std::mutex queueLock_;
    std::deque<Task> queue_;
    // Held by the thread whose turn it is, for as long as it runs tasks.
    std::mutex turnLock_;
};

}  // namespace QelNetEngine
