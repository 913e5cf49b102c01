// The inline-mode loop thread: waits on its epoll instance, runs the
// callbacks of the descriptors it owns once their lock is released, runs
// the work posted to it and ticks its own wheels.
#include "engine/EventLoop.h"

#include "engine/EngineClock.h"
#include "engine/EngineState.h"

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <unistd.h>

namespace QelEpollEngine {
namespace {

constexpr int kMaxEvents = 512;
constexpr int kWaitMsec = 100;
constexpr int64_t kTickEveryMsec = 200;

thread_local DeliveryBuffer* t_collecting = nullptr;
thread_local EventLoop* t_currentLoop = nullptr;

using TaskList = std::vector<std::unique_ptr<Qel_Event_Pump_TaskBase>>;

// Takes the posted work; false when there was none.
bool TakeQueue(EventLoop& loop, TaskList& into)
{
    loop.wakePending.store(false);
    std::lock_guard lock(loop.queueMutex);
    if (loop.queue.empty())
        return false;
    into.swap(loop.queue);
    return true;
}

void DrainWakeFd(int wakeFd) noexcept
{
    uint64_t value = 0;
    while (read(wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void DispatchEvent(const epoll_event& event) noexcept
{
    DeliveryBuffer buffer;
    try {
        t_collecting = &buffer;
        DispatchFetched(event);
        t_collecting = nullptr;
    } catch (...) {
        t_collecting = nullptr;
    }
    buffer.RunAll();
}

}  // namespace

void DeliveryBuffer::RunAll() noexcept
{
    for (int i = 0; i < count; ++i) {
        const Delivery& d = items[i];
        SwallowExceptions([&d] { d.callback(d.fd, d.event, d.udata); });
    }
    count = 0;
}

DeliveryBuffer*& CollectingBuffer() noexcept { return t_collecting; }

EventLoop* CurrentLoop() noexcept { return t_currentLoop; }

void PostToLoop(EventLoop& loop, std::unique_ptr<Qel_Event_Pump_TaskBase> task)
{
    {
        std::lock_guard lock(loop.queueMutex);
        loop.queue.push_back(std::move(task));
    }
    // The loop's own thread drains its queue before it waits again.
    if (t_currentLoop != &loop && !loop.wakePending.exchange(true)) {
        const uint64_t one = 1;
        while (write(loop.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void RunInlineLoop(EventLoop& loop) noexcept
{
    EngineState& engine = Engine();
    t_currentLoop = &loop;
    epoll_event events[kMaxEvents];
    TaskList work;
    int64_t lastTick = 0;
    int timeout = kWaitMsec;
    for (;;) {
        if (engine.stop.load(std::memory_order_relaxed))
            return;
        const int count = epoll_wait(loop.epollFd, events, kMaxEvents, timeout);
        const int error = errno;
        if (engine.stop.load(std::memory_order_relaxed))
            return;
        if (count < 0 && error != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeMark) {
                DrainWakeFd(loop.wakeFd);
                continue;
            }
            DispatchEvent(events[i]);
        }
        // Work posted meanwhile, including by the callbacks just run; what
        // those steps post in turn waits for the next pass.
        try {
            if (TakeQueue(loop, work)) {
                for (auto& task : work) {
                    task->Run();
                    task.reset();
                }
                work.clear();
            }
        } catch (...) {
            work.clear();
        }
        {
            std::lock_guard lock(loop.queueMutex);
            timeout = loop.queue.empty() ? kWaitMsec : 0;
        }
        const int64_t now = MonotonicMsec();
        if (loop.index == 0)
            engine.cachedClock.store(now, std::memory_order_relaxed);
        if (now - lastTick >= kTickEveryMsec) {
            lastTick = now;
            loop.wheels[kReadHalf].Tick(now);
            loop.wheels[kWriteHalf].Tick(now);
        }
    }
}

}  // namespace QelEpollEngine
