// The event pump's C interface and its loop thread.
#include "engine/EngineClock.h"
#include "engine/EngineState.h"
#include "engine/EventPump.h"
#include "engine/qelepoll_loops.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

using namespace QelEpollEngine;

namespace {

constexpr int kEpollSizeHint = 1000;
constexpr int kMaxEvents = 1000;
constexpr int kWaitMsec = 100;
constexpr int kPassesPerTick = 5;
constexpr int kDefaultTimeoutSec = 30;

void RunLoop(EngineState& engine)
{
    auto events = std::make_unique<epoll_event[]>(kMaxEvents);
    const int epollFd = engine.epollFd.load(std::memory_order_acquire);
    EventLoop& loop = engine.LoopAt(0);
    int passes = 0;
    for (;;) {
        if (engine.stop.load())
            return;
        const int64_t now = MonotonicMsec();
        if (now > 0)
            engine.cachedClock.store(now, std::memory_order_relaxed);
        const int count = epoll_wait(epollFd, events.get(), kMaxEvents, kWaitMsec);
        const int error = errno;
        if (engine.stop.load())
            return;
        if (count < 0) {
            if (error == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (engine.stop.load())
                return;
            try {
                DispatchFetched(events[i]);
            } catch (const std::exception& e) {
                (void)e.what();
            }
        }
        if (engine.stop.load())
            return;
        if (++passes >= kPassesPerTick) {
            passes = 0;
            int64_t tickNow = engine.cachedClock.load(std::memory_order_relaxed);
            if (tickNow == 0)
                tickNow = MonotonicMsec();
            loop.wheels[kReadHalf].Tick(tickNow);
            loop.wheels[kWriteHalf].Tick(tickNow);
        }
    }
}

// Registers the loop's wake-up eventfd; its events carry the wake mark.
int AddWakeFd(EventLoop& loop) noexcept
{
    loop.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop.wakeFd < 0)
        return -1;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeMark;
    return epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, loop.wakeFd, &event);
}

int StartDetached(void* (*entry)(void*), void* arg) noexcept
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

void* InlineLoopEntry(void* arg) noexcept
{
    EngineState& engine = Engine();
    auto& loop = *static_cast<EventLoop*>(arg);
    pthread_setname_np(pthread_self(), kLoopThreadName);
    if (engine.loopsRunning.fetch_add(1) + 1 == engine.LoopCount())
        engine.running.store(true);
    RunInlineLoop(loop);
    engine.loopsRunning.fetch_sub(1);
    engine.running.store(false);
    return nullptr;
}

void* QelEpoll_EventLoop(void*) noexcept
{
    EngineState& engine = Engine();
    if (engine.running.exchange(true))
        return nullptr;  // a loop already runs
    pthread_setname_np(pthread_self(), kLoopThreadName);
    try {
        RunLoop(engine);
    } catch (...) {
        // Only allocation can fail here; the loop ends as on a wait error.
    }
    engine.running.store(false);
    return nullptr;
}

enum class WaitStyle { Level, Edge, FreshEdge };

// A registration the descriptor still has with its loop's epoll set
// (disarmed, or edge-armed) leaves it, so that the next wait registers with
// whichever loop owns the descriptor then. Caller holds state.mutex; no
// wait is pending.
void LeaveEpollSet(QelEpoll_FdState& state) noexcept
{
    if (!state.registered)
        return;
    const int savedErrno = errno;
    epoll_ctl(EpollFdOf(state), EPOLL_CTL_DEL, state.fd, nullptr);  // gone already with a close: no matter
    errno = savedErrno;
    state.registered = false;
}

// Gives the descriptor back to its number's loop.
void DropPlacement(QelEpoll_FdState& state) noexcept
{
    if (state.placedLoop.load(std::memory_order_relaxed) < 0)
        return;
    LeaveEpollSet(state);
    state.placedLoop.store(-1, std::memory_order_release);
}

// The read readiness of fd now, as epoll bits (0: nothing to read, no end).
uint32_t ReadinessNow(int fd) noexcept
{
    pollfd probe{fd, POLLIN | POLLRDHUP, 0};
    int found;
    do {
        found = poll(&probe, 1, 0);
    } while (found < 0 && errno == EINTR);
    return found > 0 ? static_cast<uint32_t>(probe.revents) : 0;
}

// Places one wait. A level wait registers the descriptor for it (one-shot);
// an edge wait (inline mode, read half) leaves an edge-armed registration
// as it is and ends at once when readiness came while no read wait was
// pending; a fresh edge wait registers anew first.
int PlaceWait(int fd, int kind, void* udata, QelEpoll_Event_Callback cb, int timeout_sec, WaitStyle style)
{
    if (fd < 0 || fd >= kMaxFd) {
        errno = EBADF;
        return -1;
    }
    if ((kind != CanRead && kind != CanWrite) || cb == nullptr)
        return -1;
    if (timeout_sec == 0)
        timeout_sec = kDefaultTimeoutSec;
    errno = 0;
    EngineState& engine = Engine();
    const int epollFd = engine.epollFd.load(std::memory_order_acquire);
    if (epollFd <= 0) {
        errno = EINVAL;
        return -1;
    }
    const bool inlineMode = engine.inlineMode.load(std::memory_order_relaxed);
    if (!inlineMode)
        style = WaitStyle::Level;
    try {
        QelEpoll_FdState& state = engine.FindOrCreate(fd);
        const HalfIndex index = kind == CanRead ? kReadHalf : kWriteHalf;
        const HalfIndex otherIndex = kind == CanRead ? kWriteHalf : kReadHalf;
        std::lock_guard lock(state.mutex);
        WaitHalf& half = state.halves[index];
        // Either half waiting means epoll still holds the descriptor; in
        // the inline mode it stays there between waits.
        const bool registered = state.registered || half.Waiting() || state.halves[otherIndex].Waiting();
        if (half.Waiting())  // the new wait replaces the old one
            QueueEvent(state, TakeHalf(state, index), CloseOrError);

        if (style == WaitStyle::Edge && state.edgeArmed && state.missedEdge != 0) {
            // Readiness came while no read wait was pending (or the peer's
            // end before). A receive may have taken it since, and a wait
            // ended for nothing would have its reader wait again unseen by
            // whoever cancels the wait: only what is still there ends the
            // wait now, on the loop; what lasts stays kept.
            const uint32_t ready = ReadinessNow(fd);
            state.missedEdge = ready & kLastingReadBits;
            if (ready != 0) {
                QueueEvent(state, TakenWait{cb, udata}, ReadEventOf(ready));
                errno = 0;
                return 0;
            }
        }

        ++half.generation;
        EventLoop& loop = engine.LoopOf(state);
        loop.wheels[index].Add(state, timeout_sec);
        half.callback = cb;
        half.udata = udata;

        if (style == WaitStyle::Edge && state.edgeArmed) {
            errno = 0;  // still armed: no system call
            return 0;
        }
        if (style != WaitStyle::Level) {
            // The registration below reports what is ready now, so what
            // was kept before it is not needed.
            state.missedEdge = 0;
            state.edgeArmed = true;
        } else if (index == kReadHalf) {
            state.ForgetEdge();
        }
        // A level write wait on an edge-armed registration keeps it armed;
        // the change reports the socket writable when it is so now.
        if (EpollRegister(loop.epollFd, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, state,
                          RegistrationMask(state)) != 0) {
            const int error = errno;
            TakeHalf(state, index);
            state.registered = false;
            state.ForgetEdge();
            errno = error;
            return -1;
        }
        state.registered = inlineMode;
        errno = 0;
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

extern "C" {

int QelEpoll_Init(void)
{
    errno = 0;
    EngineState& engine = Engine();
    std::lock_guard lock(engine.initMutex);
    if (engine.epollFd.load() > 0)
        return 0;
    const int fd = epoll_create(kEpollSizeHint);
    if (fd < 0) {
        engine.epollFd.store(fd, std::memory_order_release);
        return -1;
    }
    const int wanted = engine.loopsWanted.load();
    if (wanted > 0) {
        std::vector<std::unique_ptr<EventLoop>> extra;
        std::vector<int> opened{fd};
        auto fail = [&opened, &engine](int error) {
            for (int open : opened)
                close(open);
            engine.epollFd.store(-1, std::memory_order_release);
            errno = error;
            return -1;
        };
        try {
            for (int i = 1; i < wanted; ++i) {
                extra.push_back(std::make_unique<EventLoop>(i));
                const int loopFd = epoll_create(kEpollSizeHint);
                if (loopFd < 0)
                    return fail(errno);
                opened.push_back(loopFd);
                extra.back()->epollFd = loopFd;
            }
            engine.LoopAt(0).epollFd = fd;
            for (int i = 0; i < wanted; ++i) {
                EventLoop& loop = i == 0 ? engine.LoopAt(0) : *extra[i - 1];
                if (AddWakeFd(loop) != 0)
                    return fail(errno);
                opened.push_back(loop.wakeFd);
            }
        } catch (...) {
            return fail(ENOMEM);
        }
        engine.SetLoops(std::move(extra));
        engine.inlineMode.store(true);
        engine.epollFd.store(fd, std::memory_order_release);
        errno = 0;
        return 0;
    }
    engine.LoopAt(0).epollFd = fd;
    engine.epollFd.store(fd, std::memory_order_release);
    // The worker pool is set up early so its first callback does not wait
    // for a thread start.
    try {
        Qel_EventPump_Post(nullptr);
    } catch (...) {
        // Set-up is retried by the first real post.
    }
    errno = 0;
    return 0;
}

int QelEpoll_Start(void)
{
    EngineState& engine = Engine();
    if (engine.epollFd.load(std::memory_order_acquire) <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (engine.running.load())
        return 0;
    const bool inlineMode = engine.inlineMode.load();
    const int threads = inlineMode ? engine.LoopCount() : 1;
    std::lock_guard lock(engine.initMutex);  // one starter at a time
    if (engine.running.load() || engine.loopsRunning.load() > 0)
        return 0;
    for (int i = 0; i < threads; ++i) {
        const int rc = inlineMode ? StartDetached(&InlineLoopEntry, &engine.LoopAt(i))
                                  : StartDetached(&QelEpoll_EventLoop, nullptr);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
    }
    errno = 0;
    return 0;
}

bool QelEpoll_IsRunning(void)
{
    return Engine().running.load();
}

void QelEpoll_Close(void)
{
    Engine().stop.store(true);
}

int QelEpoll_Listen(int fd, int kind, void* udata, QelEpoll_Event_Callback cb, int timeout_sec)
{
    return PlaceWait(fd, kind, udata, cb, timeout_sec, WaitStyle::Level);
}

void QelEpoll_Remove(int fd, int /*ignored*/)
{
    if (fd < 0 || fd >= kMaxFd)
        return;
    EngineState& engine = Engine();
    QelEpoll_FdState* state = engine.Find(fd);
    if (!state)
        return;
    const int savedErrno = errno;
    std::lock_guard lock(state->mutex);
    // What an edge-armed registration kept belongs to the waits that end,
    // and so do the events the loop may hold.
    NewRegistration(*state);
    state->ForgetEdge();
    if (state->halves[kReadHalf].Waiting() || state->halves[kWriteHalf].Waiting()) {
        epoll_ctl(EpollFdOf(*state), EPOLL_CTL_DEL, fd, nullptr);
        state->registered = false;
        const TakenWait reader = TakeHalf(*state, kReadHalf);
        const TakenWait writer = TakeHalf(*state, kWriteHalf);
        state->halves[kReadHalf].timedOut = false;
        state->halves[kWriteHalf].timedOut = false;
        try {
            // On the loop that owned the waits.
            QueueEvent(*state, reader, TimeOut);
            QueueEvent(*state, writer, TimeOut);
        } catch (...) {
            // Only a task allocation can fail; the wait then ends unreported.
        }
    }
    DropPlacement(*state);
    errno = savedErrno;
}

void QelEpoll_ForgetClosing(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return;
    QelEpoll_FdState* state = Engine().Find(fd);
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    NewRegistration(*state);
    state->ForgetEdge();
    if (!state->halves[kReadHalf].Waiting() && !state->halves[kWriteHalf].Waiting()) {
        state->registered = false;  // the close ends it
        state->placedLoop.store(-1, std::memory_order_release);
    }
}

int QelEpoll_ListenEdge(int fd, void* udata, QelEpoll_Event_Callback cb, int timeout_sec, int fresh)
{
    return PlaceWait(fd, CanRead, udata, cb, timeout_sec, fresh != 0 ? WaitStyle::FreshEdge : WaitStyle::Edge);
}

int64_t QelNowMsec(void)
{
    return MonotonicMsec();
}

int QelEpoll_UseLoops(int count)
{
    if (count < 1 || count > kMaxLoops) {
        errno = EINVAL;
        return -1;
    }
    EngineState& engine = Engine();
    std::lock_guard lock(engine.initMutex);
    if (engine.epollFd.load() != 0) {
        errno = EBUSY;
        return -1;
    }
    engine.loopsWanted.store(count);
    return 0;
}

int QelEpoll_LoopCount(void)
{
    EngineState& engine = Engine();
    return engine.inlineMode.load() ? engine.LoopCount() : 0;
}

int QelEpoll_RunOnLoop(int fd, QelEpoll_LoopStep step, void* arg)
{
    EngineState& engine = Engine();
    if (!engine.inlineMode.load()) {
        errno = ENOTSUP;
        return -1;
    }
    if (fd < 0 || fd >= kMaxFd || step == nullptr) {
        errno = EBADF;
        return -1;
    }
    try {
        PostToLoop(engine.LoopOf(fd), std::make_unique<LoopStepTask>(step, arg));
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int QelEpoll_PlaceOnLoop(int fd, int loop)
{
    EngineState& engine = Engine();
    if (!engine.inlineMode.load()) {
        errno = ENOTSUP;
        return -1;
    }
    if (fd < 0 || fd >= kMaxFd) {
        errno = EBADF;
        return -1;
    }
    if (loop < 0 || loop >= engine.LoopCount()) {
        errno = EINVAL;
        return -1;
    }
    try {
        QelEpoll_FdState& state = engine.FindOrCreate(fd);
        std::lock_guard lock(state.mutex);
        if (state.halves[kReadHalf].Waiting() || state.halves[kWriteHalf].Waiting()) {
            errno = EBUSY;
            return -1;
        }
        if (&engine.LoopOf(state) == &engine.LoopAt(loop))
            return 0;
        // What the old registration kept, and the events the old loop may
        // hold, stay behind.
        LeaveEpollSet(state);
        NewRegistration(state);
        state.ForgetEdge();
        state.placedLoop.store(loop, std::memory_order_release);
        errno = 0;
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int QelEpoll_LoopOf(int fd)
{
    EngineState& engine = Engine();
    if (!engine.inlineMode.load() || fd < 0 || fd >= kMaxFd)
        return -1;
    return engine.LoopOf(fd).index;
}

int QelEpoll_CurrentLoop(void)
{
    EventLoop* loop = CurrentLoop();
    return loop ? loop->index : -1;
}

}  // extern "C"
