// One event loop: an epoll instance, the two time-out wheels of the
// descriptors it owns and, in the inline mode, a queue of work for its own
// thread.
//
// Two modes. The classic mode has one loop whose thread only queues
// callbacks for the callback workers. The inline mode (chosen by a program
// that links the engine in, before QelEpoll_Init) has several loops; every
// descriptor belongs to one of them by its number, and each callback runs
// on the owning loop's thread after the descriptor lock is released.
#pragma once

#include "engine/EventPump.h"
#include "engine/TimerWheel.h"
#include "engine/qelepoll_loops.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace QelEpollEngine {

struct EventLoop {
    explicit EventLoop(int loopIndex) noexcept : index(loopIndex) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    const int index;
    int epollFd = 0;   // set once by QelEpoll_Init
    int wakeFd = -1;   // eventfd; inline mode only
    TimerWheel wheels[2]{TimerWheel(kReadHalf), TimerWheel(kWriteHalf)};

    // Work posted to this loop's thread (inline mode).
    std::mutex queueMutex;
    std::vector<std::unique_ptr<Qel_Event_Pump_TaskBase>> queue;
    std::atomic<bool> wakePending{false};
};

// One callback the loop thread runs once the descriptor lock is released.
struct Delivery {
    QelEpoll_Event_Callback callback;
    int fd;
    int event;
    void* udata;
};

// Deliveries of one dispatch: a read and a write half at most.
struct DeliveryBuffer {
    Delivery items[2];
    int count = 0;

    void Push(const Delivery& d) noexcept { items[count++] = d; }
    // Runs and forgets the deliveries; a callback's failure is swallowed.
    void RunAll() noexcept;
};

// Set by the loop thread while it dispatches under a descriptor lock, so
// the events it ends are collected instead of queued.
DeliveryBuffer*& CollectingBuffer() noexcept;

// The loop whose thread this is; null on any other thread.
EventLoop* CurrentLoop() noexcept;

// A step posted with QelEpoll_RunOnLoop.
class LoopStepTask final : public Qel_Event_Pump_TaskBase {
public:
    LoopStepTask(QelEpoll_LoopStep step, void* arg) noexcept : step_(step), arg_(arg) {}
    void Run() noexcept override
    {
        SwallowExceptions([this] { step_(arg_); });
    }

private:
    QelEpoll_LoopStep step_;
    void* arg_;
};

// Queues task on loop's thread (inline mode). May throw std::bad_alloc.
void PostToLoop(EventLoop& loop, std::unique_ptr<Qel_Event_Pump_TaskBase> task);

// Body of one inline-mode loop thread.
void RunInlineLoop(EventLoop& loop) noexcept;

}  // namespace QelEpollEngine
