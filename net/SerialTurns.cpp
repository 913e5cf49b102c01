#include "net/SerialTurns.h"

#include "common/UnhandledException.h"

#include <utility>

namespace QelNetEngine {

void SerialTurns::Run(Task task)
{
    std::uint64_t thisRun = 0;
    {
        std::lock_guard guard(queueLock_);
        thisRun = ++runs_;
        queue_.push_back(Queued{thisRun, std::move(task)});
    }
    for (;;) {
        std::unique_lock turn(turnLock_, std::try_to_lock);
        if (!turn.owns_lock())
            return;  // the running thread looks at the queue again before it stops
        Queued next;
        while (Pop(next))
            QelCommon::UnhandledException::Guard([&] { next.task(next.run == thisRun); });
        turn.unlock();
        // A task queued after the last Pop, by a caller that found the turn
        // still taken, would otherwise wait for the next caller.
        if (Waiting() == 0)
            return;
    }
}

std::size_t SerialTurns::Waiting()
{
    std::lock_guard guard(queueLock_);
    return queue_.size();
}

bool SerialTurns::Pop(Queued& next)
{
    std::lock_guard guard(queueLock_);
    if (queue_.empty())
        return false;
    next = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

}  // namespace QelNetEngine
