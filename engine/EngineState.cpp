/*
 * Keeps the per-descriptor state and turns pending waits into epoll registrations and queued
 * callbacks. Entries are made on first use and then found without a lock. When a wait ends,
 * TakeHalf empties its half and QueueEvent passes the callback on, so a wait is reported once.
 * Changing a descriptor's halves or registration relies on the caller holding that state's mutex.
 */
#include "engine/EngineState.h"

#include "engine/EventPump.h"
#include "engine/Immortal.h"

#include <cerrno>
#include <sys/epoll.h>

namespace QelEpollEngine {

EngineState::EngineState() { loops_[0] = std::make_unique<EventLoop>(0); }

void EngineState::SetLoops(std::vector<std::unique_ptr<EventLoop>> extra) noexcept
{
    // Slot 0 already holds the constructor's loop. The count is stored last, with release, so a
    // thread that reads the larger count also sees the loops behind it.
    int count = 1;
    for (auto& loop : extra)
        loops_[count++] = std::move(loop);
    loopCount_.store(count, std::memory_order_release);
}

EngineState& Engine() noexcept
{
    static Immortal<EngineState> state;
    return *state;
}

QelEpoll_FdState& EngineState::FindOrCreate(int fd)
{
    if (QelEpoll_FdState* found = Find(fd))
        return *found;
    std::lock_guard lock(tableMutex_);
    std::atomic<QelEpoll_FdState*>& slot = table_[Index(fd)];
    // Another thread may have made the entry between the lock-free look-up and taking the lock.
    if (QelEpoll_FdState* found = slot.load(std::memory_order_relaxed))
        return *found;
    Block& block = blocks_.at(static_cast<std::size_t>(fd / kBlockFds));
    if (!block)
        block = std::make_unique<std::optional<QelEpoll_FdState>[]>(kBlockFds);
    // Built in place, since its address is handed out and must stay fixed. Descriptor 300 uses
    // block 1, entry 44.
    QelEpoll_FdState& created = block[fd % kBlockFds].emplace(fd);
    slot.store(&created, std::memory_order_release);  // published only once owned
    return created;
}

TakenWait TakeHalf(QelEpoll_FdState& state, HalfIndex half) noexcept
{
    WaitHalf& wait = state.halves[half];
    if (wait.wheel)
        wait.wheel->Remove(state);
    TakenWait taken{wait.callback, wait.udata};
    wait.callback = nullptr;
    wait.udata = nullptr;
    return taken;
}

void QueueEvent(const QelEpoll_FdState& state, TakenWait wait, int event)
{
    // A half with no wait yields a null callback, so callers may queue what TakeHalf returned
    // without checking.
    if (!wait.callback)
        return;
    EngineState& engine = Engine();
    if (engine.inlineMode.load(std::memory_order_relaxed)) {
        if (DeliveryBuffer* buffer = CollectingBuffer()) {
            buffer->Push(Delivery{wait.callback, state.fd, event, wait.udata});
            return;
        }
        PostToLoop(engine.LoopOf(state),
                   std::make_unique<QelEpoll_EventPump_Task>(state.fd, wait.callback, event, wait.udata));
        return;
    }
    Qel_EventPump_Post(std::make_unique<QelEpoll_EventPump_Task>(state.fd, wait.callback, event, wait.udata));
}

uint32_t RegistrationMask(const QelEpoll_FdState& state) noexcept
{
    const bool reading = state.halves[kReadHalf].Waiting();
    const bool writing = state.halves[kWriteHalf].Waiting();
    if (state.edgeArmed)
        return writing ? kEdgeReadMask | kEdgeWriteBit : kEdgeReadMask;
    // With neither half waiting this still gives kWriteMask, so callers check for that case first.
    return reading && writing ? kBothMask : reading ? kReadMask : kWriteMask;
}

int EpollRegister(int epollFd, int op, QelEpoll_FdState& state, uint32_t mask) noexcept
{
    epoll_event event{};
    event.events = mask;
    // Bounds the switching between ADD and MOD: MOD, ADD, MOD is the longest run before the error
    // is returned.
    int switches = 0;
    for (;;) {
        // The generation must change before the event data is built from it, or the new
        // registration would carry the old number.
        if (op == EPOLL_CTL_ADD)
            NewRegistration(state);
        event.data.u64 = EventData(state);
        if (epoll_ctl(epollFd, op, state.fd, &event) == 0)
            return 0;
        const int error = errno;
        if (error == EINTR)
            continue;
        // The kernel's view may differ from ours: a closed descriptor drops
        // its registration, and a reused number may still be registered.
        if (switches < 2 && op == EPOLL_CTL_MOD && error == ENOENT) {
            op = EPOLL_CTL_ADD;
            ++switches;
            continue;
        }
        if (switches < 2 && op == EPOLL_CTL_ADD && error == EEXIST) {
            op = EPOLL_CTL_MOD;
            ++switches;
            continue;
        }
        errno = error;
        return -1;
    }
}

}  // namespace QelEpollEngine
