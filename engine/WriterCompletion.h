// Shared pieces of the two asynchronous TCP writers.
#pragma once

#include "engine/EngineState.h"
#include "engine/EventPump.h"

#include <cerrno>
#include <memory>

namespace QelEpollEngine {

inline constexpr int kResultReset = 104;    // ECONNRESET
inline constexpr int kResultTimedOut = 110;  // ETIMEDOUT

// The errno of a failed call as a result: -1 when the call left it at 0.
inline int FailureResult(int error) noexcept
{
    return error != 0 ? error : -1;
}

// Delivers a writer's one completion: directly when already on a worker
// (or, in the inline mode, on the descriptor's loop thread inside its
// event), else as a task, so it never runs on the caller's thread.
inline void DeliverCompletion(int fd, Qel_TcpWrite_Complete_Callback cb, int result, void* udata,
                              bool onWorker) noexcept
{
    if (onWorker) {
        SwallowExceptions([&] { cb(fd, result, udata); });
        return;
    }
    SwallowExceptions([&] {
        auto task = std::make_unique<Qel_TcpWriter_EventPump_Task>(fd, cb, result, udata);
        EngineState& engine = Engine();
        if (engine.inlineMode.load(std::memory_order_relaxed) && fd >= 0 && fd < kMaxFd)
            PostToLoop(engine.LoopOf(fd), std::move(task));
        else
            Qel_EventPump_Post(std::move(task));
    });
}

// Hands ctx to a writability wait: the pointer travels as the wait's udata
// and the callback takes ownership back. Returns nullptr when the wait is
// placed, else gives ctx back (errno set).
template <class Context>
std::unique_ptr<Context> WaitWritable(std::unique_ptr<Context> ctx, QelEpoll_Event_Callback onEvent)
{
    const int fd = ctx->fd;
    const int timeoutSec = ctx->timeoutSec;
    Context* raw = ctx.release();
    if (QelEpoll_Listen(fd, CanWrite, raw, onEvent, timeoutSec) == 0)
        return nullptr;
    return std::unique_ptr<Context>(raw);  // no callback will come
}

}  // namespace QelEpollEngine
