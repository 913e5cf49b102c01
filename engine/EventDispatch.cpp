// Delivery of epoll events and time-outs to the waits of one descriptor.
#include "engine/EngineState.h"

#include <cerrno>
#include <mutex>
#include <sys/epoll.h>

namespace QelEpollEngine {
namespace {

constexpr uint32_t kFatalBits = EPOLLERR | EPOLLHUP;

// Registers the halves still waiting (one-shot: a delivered event disarmed
// the descriptor), or drops the registration when none waits. An
// edge-armed registration never disarms: nothing to do.
void Rearm(QelEpoll_FdState& state) noexcept
{
    if (state.edgeArmed)
        return;
    const int savedErrno = errno;
    const int epollFd = EpollFdOf(state);
    const bool reading = state.halves[kReadHalf].Waiting();
    const bool writing = state.halves[kWriteHalf].Waiting();
    if (!reading && !writing) {
        // Inline mode keeps the disarmed registration for the next wait.
        if (!state.registered)
            epoll_ctl(epollFd, EPOLL_CTL_DEL, state.fd, nullptr);  // failure changes nothing
    } else {
        EpollRegister(epollFd, EPOLL_CTL_MOD, state, RegistrationMask(state));  // a failing descriptor times out
    }
    errno = savedErrno;
}

// An event of an edge-armed registration. It stays armed and reports each
// change once, so nothing is re-registered: a write wait ends on EPOLLOUT,
// a read wait on its read bits, and read bits that find no read wait are
// kept for the next one. The peer's end and an error last, but a receive
// that takes the bytes before them comes back short without seeing them:
// they are kept even when they end a wait. An error or hang-up ends both
// waits.
void DispatchEdge(QelEpoll_FdState& state, uint32_t events)
{
    const bool fatal = (events & kFatalBits) != 0;
    const uint32_t readBits = events & (EPOLLIN | kLastingReadBits);
    TakenWait writer{nullptr, nullptr};
    TakenWait reader{nullptr, nullptr};
    if (state.halves[kWriteHalf].Waiting() && ((events & EPOLLOUT) != 0 || fatal))
        writer = TakeHalf(state, kWriteHalf);
    if (readBits != 0) {
        if (state.halves[kReadHalf].Waiting()) {
            reader = TakeHalf(state, kReadHalf);
            state.missedEdge |= readBits & kLastingReadBits;
        } else {
            state.missedEdge |= readBits;
        }
    }
    QueueEvent(state, writer, fatal ? CloseOrError : CanWrite);
    QueueEvent(state, reader, ReadEventOf(readBits));
}

}  // namespace

void DispatchFetched(const epoll_event& event)
{
    const uint64_t fd = event.data.u64 & kEventFdMask;
    if (fd >= uint64_t{kMaxFd})
        return;
    QelEpoll_FdState* state = Engine().Find(static_cast<int>(fd));
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    // Its registration was replaced or removed after the loop fetched it:
    // the event may be a closed connection's, and the waits now pending
    // may be those of another connection on the same number.
    if (EventData(*state) != event.data.u64)
        return;
    DispatchLocked(*state, event.events);
}

void DispatchLocked(QelEpoll_FdState& state, uint32_t events)
{
    if (state.fd < 0 || state.fd >= kMaxFd)
        return;

    if (events == 0) {  // time-outs the tick marked
        for (HalfIndex half : {kReadHalf, kWriteHalf}) {
            if (!state.halves[half].timedOut)
                continue;
            state.halves[half].timedOut = false;
            const TakenWait wait = TakeHalf(state, half);
            Rearm(state);
            QueueEvent(state, wait, TimeOut);
        }
        return;
    }

    if (state.edgeArmed) {
        DispatchEdge(state, events);
        return;
    }

    // A late event of waits that already ended: the registration went with
    // them, and the descriptor may no longer be the one they watched.
    if (!state.halves[kReadHalf].Waiting() && !state.halves[kWriteHalf].Waiting())
        return;

    const bool readable = (events & EPOLLIN) != 0;
    const bool writable = (events & EPOLLOUT) != 0;
    const bool readClosed = (events & EPOLLRDHUP) != 0;

    // An error or hang-up ends both halves; so does an event that names
    // neither direction.
    if ((events & kFatalBits) != 0 || !(readable || writable || readClosed)) {
        const int savedErrno = errno;
        epoll_ctl(EpollFdOf(state), EPOLL_CTL_DEL, state.fd, nullptr);
        errno = savedErrno;
        state.registered = false;
        const TakenWait reader = TakeHalf(state, kReadHalf);
        const TakenWait writer = TakeHalf(state, kWriteHalf);
        QueueEvent(state, reader, readable ? CanRead : CloseOrError);
        QueueEvent(state, writer, CloseOrError);
        return;
    }

    // The peer's half-close ends only the read half; the write half keeps
    // waiting and is re-registered without EPOLLRDHUP.
    TakenWait writer{nullptr, nullptr};
    TakenWait reader{nullptr, nullptr};
    if (writable)
        writer = TakeHalf(state, kWriteHalf);
    if (readable || readClosed)
        reader = TakeHalf(state, kReadHalf);
    Rearm(state);
    QueueEvent(state, writer, CanWrite);
    QueueEvent(state, reader, readable ? CanRead : CloseOrError);
}

}  // namespace QelEpollEngine
