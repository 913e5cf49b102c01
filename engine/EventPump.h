// Internal interface of the callback workers: the task classes and
// Qel_EventPump_Post. Every engine callback runs through one of these tasks
// on a callback worker.
#pragma once

#include "engine/qelepoll.h"

#include <exception>
#include <memory>

namespace QelEpollEngine {

class Qel_Event_Pump_TaskBase {
public:
    virtual void Run() noexcept = 0;
    virtual ~Qel_Event_Pump_TaskBase() = default;
};

// Calls fn, swallowing whatever it throws: a callback's failure must not
// take a worker down nor cross back into C.
template <class F>
void SwallowExceptions(F&& fn) noexcept
{
    try {
        fn();
    } catch (const std::exception& error) {
        (void)error.what();
    } catch (...) {
    }
}

class QelEpoll_EventPump_Task final : public Qel_Event_Pump_TaskBase {
public:
    QelEpoll_EventPump_Task(int fd, QelEpoll_Event_Callback callback, int event, void* udata) noexcept
        : fd_(fd), callback_(callback), event_(event), udata_(udata)
    {
    }
    void Run() noexcept override
    {
        SwallowExceptions([this] { callback_(fd_, event_, udata_); });
    }

private:
    int fd_;
    QelEpoll_Event_Callback callback_;
    int event_;
    void* udata_;
};

class Qel_TcpWriter_EventPump_Task final : public Qel_Event_Pump_TaskBase {
public:
    Qel_TcpWriter_EventPump_Task(int fd, Qel_TcpWrite_Complete_Callback callback, int result,
                                 void* udata) noexcept
        : fd_(fd), callback_(callback), result_(result), udata_(udata)
    {
    }
    void Run() noexcept override
    {
        SwallowExceptions([this] { callback_(fd_, result_, udata_); });
    }

private:
    int fd_;
    Qel_TcpWrite_Complete_Callback callback_;
    int result_;
    void* udata_;
};

// Queues one task for the callback workers (ownership passes to the pool).
// A null task only sets the pool up. May throw std::bad_alloc.
void Qel_EventPump_Post(std::unique_ptr<Qel_Event_Pump_TaskBase> task);

// Name given to every callback worker thread.
inline constexpr const char* kWorkerThreadName = "qel-epoll-work";
inline constexpr const char* kLoopThreadName = "qel-epoll-loop";

}  // namespace QelEpollEngine
