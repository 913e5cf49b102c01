// Runs tasks on spawned threads (the general pool), at most a fixed number
// (lanes) at a time. A task queued while every lane is taken waits in the
// queue, holding no thread, for the next lane that comes free; a lane runs
// queued tasks one after another until none waits. Queueing never runs a
// task inside the call and never waits, so it suits an engine thread: a
// burst of tasks costs queue places, not a pool thread each, and the pool
// holds at most one thread per lane for them.
#pragma once

#include "common/Completion.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace QelNetEngine {

class TurnLanes {
public:
    using Task = QelCommon::Completion<void()>;
    // Starts a lane elsewhere: never inside the call.
    using Spawn = std::function<void(Task lane)>;

    // At least one lane.
    TurnLanes(std::size_t lanes, Spawn spawn);
    TurnLanes(const TurnLanes&) = delete;
    TurnLanes& operator=(const TurnLanes&) = delete;

    // Queues the task and starts a lane for it when one is free. Tasks
    // start in the order they were queued. A task that throws reaches the
    // program's handler; the others still run.
    void Queue(Task task);
    // Runs the task on the calling thread when a lane is free and no task
    // waits before it, else queues it as Queue does. The caller runs this
    // task only: tasks queued meanwhile go on in a lane started for them,
    // so the call returns as soon as its own task is done. For a thread
    // that may run the task itself (an event loop with a step that never
    // blocks), this saves the hand-off to another thread and its wake-up.
    void RunHereOrQueue(Task task);

    std::size_t Lanes() const noexcept { return lanes_; }
    // Tasks queued and not started yet.
    std::size_t Waiting();
    // Lanes taken now (started, or spawned and about to start).
    std::size_t Busy();

private:
    // Takes the next queued task, or gives the lane back when none waits.
    bool NextOrRelease(Task& next);
    void RunLane();
    // Starts a lane that runs the queue; the caller has taken it (busy_).
    void SpawnLane();

    const std::size_t lanes_;
    const Spawn spawn_;
    std::mutex lock_;
    std::deque<Task> queue_;
    std::size_t busy_ = 0;
};

}  // namespace QelNetEngine
