// Runs tasks one at a time. A caller that finds another thread running
// them leaves its task to that thread and returns at once instead of
// sleeping on a lock: a burst of callers then costs queue places, not
// blocked pool threads, each of which the pool would replace with a new one.
#pragma once

#include "common/Completion.h"

#include <cstdint>
#include <deque>
#include <mutex>

namespace QelNetEngine {

class SerialTurns {
public:
    // Called with true when it runs inside the Run call that queued it,
    // so that caller may go on with its result; false when another
    // caller's Run ran it (the same thread may be that other caller).
    using Task = QelCommon::Completion<void(bool inOwnRun)>;

    // Runs the task, after those queued before it, on this thread, or
    // queues it for the thread that runs turns now. No two tasks ever run
    // at the same time. A task that throws reaches the program's handler;
    // the others still run.
    void Run(Task task);

    // Tasks queued and not started yet.
    std::size_t Waiting();

private:
    struct Queued {
        std::uint64_t run = 0;  // the Run call that queued it
        Task task;
    };

    bool Pop(Queued& next);

    std::mutex queueLock_;
    std::deque<Queued> queue_;
    // Numbers the Run calls; a stack address would repeat on one thread.
    std::uint64_t runs_ = 0;
    // Held by the thread whose turn it is, for as long as it runs tasks.
    std::mutex turnLock_;
};

}  // namespace QelNetEngine
