#include "net/TurnLanes.h"

#include "common/UnhandledException.h"

#include <algorithm>
#include <utility>

namespace QelNetEngine {

TurnLanes::TurnLanes(std::size_t lanes, Spawn spawn) : lanes_(std::max<std::size_t>(lanes, 1)), spawn_(std::move(spawn))
{
}

void TurnLanes::Queue(Task task)
{
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(task));
        // A taken lane gives itself back only once the queue is empty, so
        // with every lane taken this task is certain to be run.
        if (busy_ == lanes_)
            return;
        ++busy_;
    }
    SpawnLane();
}

void TurnLanes::RunHereOrQueue(Task task)
{
    bool runHere = false;
    {
        std::lock_guard guard(lock_);
        // A free lane is taken here, unless tasks wait before this one.
        runHere = busy_ < lanes_ && queue_.empty();
        if (!runHere) {
            queue_.push_back(std::move(task));
            if (busy_ == lanes_)
                return;  // a taken lane runs it
        }
        ++busy_;
    }
    if (!runHere) {
        SpawnLane();
        return;
    }
    QelCommon::UnhandledException::Guard(task);
    {
        std::lock_guard guard(lock_);
        if (queue_.empty()) {
            --busy_;
            return;
        }
    }
    // Tasks came while this one ran: the lane goes on elsewhere with them.
    SpawnLane();
}

void TurnLanes::SpawnLane()
{
    try {
        spawn_([this] { RunLane(); });
    } catch (...) {
        RunLane();  // nowhere else to run it: here, late, but never stranded
    }
}

void TurnLanes::RunLane()
{
    Task next;
    while (NextOrRelease(next))
        QelCommon::UnhandledException::Guard(next);
}

bool TurnLanes::NextOrRelease(Task& next)
{
    std::lock_guard guard(lock_);
    if (queue_.empty()) {
        --busy_;
        return false;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

std::size_t TurnLanes::Waiting()
{
    std::lock_guard guard(lock_);
    return queue_.size();
}

std::size_t TurnLanes::Busy()
{
    std::lock_guard guard(lock_);
    return busy_;
}

}  // namespace QelNetEngine
