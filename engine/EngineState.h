// The event pump's process-wide state: the epoll descriptor, the descriptor
// table, the two wheels and the loop flags. Nothing of it is ever torn down.
#pragma once

#include "engine/EventLoop.h"
#include "engine/FdState.h"
#include "engine/TimerWheel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/epoll.h>
#include <vector>

namespace QelEpollEngine {

inline constexpr int kMaxFd = 524288;
inline constexpr int kMaxLoops = 64;

// Registration masks. The write half leaves out EPOLLRDHUP: a peer that
// only stops sending must not end (or keep waking) a write wait.
inline constexpr uint32_t kReadMask = 0x40002059;   // IN RDNORM ERR HUP RDHUP ONESHOT
inline constexpr uint32_t kWriteMask = 0x4000001C;  // OUT ERR HUP ONESHOT
inline constexpr uint32_t kBothMask = kReadMask | kWriteMask;
// Inline mode, edge waits: the read bits, edge-triggered and not one-shot,
// so the registration stays armed between waits; EPOLLOUT joins while a
// write wait is placed on such a registration.
inline constexpr uint32_t kEdgeReadMask = (kReadMask & ~uint32_t{EPOLLONESHOT}) | uint32_t{EPOLLET};
inline constexpr uint32_t kEdgeWriteBit = EPOLLOUT;
// Read conditions that last once they come: the peer's end, a hang-up, an
// error.
inline constexpr uint32_t kLastingReadBits = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// What an epoll event carries: the descriptor number in the low bits and
// its registration's generation above them. The state is found by number.
inline constexpr int kEventFdBits = 20;
inline constexpr uint64_t kEventFdMask = (uint64_t{1} << kEventFdBits) - 1;
static_assert(kMaxFd <= kEventFdMask);
// A loop's wake eventfd carries its own mark: number bits that name no
// descriptor.
inline constexpr uint64_t kWakeMark = kEventFdMask;

class EngineState {
public:
    EngineState();

    std::atomic<int> epollFd{0};  // loop 0's; 0 = not initialised, -1 = creation failed
    std::mutex initMutex;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> cachedClock{0};

    // Inline mode: chosen before QelEpoll_Init, fixed from then on.
    std::atomic<int> loopsWanted{0};  // 0 = classic mode
    std::atomic<bool> inlineMode{false};
    std::atomic<int> loopsRunning{0};

    int LoopCount() const noexcept { return loopCount_.load(std::memory_order_acquire); }
    // A descriptor belongs to the loop placed on it, else to its number's
    // loop (fd % count). fd: 0..kMaxFd-1.
    EventLoop& LoopOf(const QelEpoll_FdState& state) noexcept
    {
        const int placed = state.placedLoop.load(std::memory_order_acquire);
        return placed >= 0 ? *loops_[placed] : NumberLoop(state.fd);
    }
    EventLoop& LoopOf(int fd) noexcept
    {
        const QelEpoll_FdState* state = Find(fd);
        return state ? LoopOf(*state) : NumberLoop(fd);
    }
    EventLoop& LoopAt(int index) noexcept { return *loops_[index]; }
    // Init only: creates the loops 1..count-1 and publishes the count.
    void SetLoops(std::vector<std::unique_ptr<EventLoop>> extra) noexcept;

    // Lock-free once the entry exists.
    QelEpoll_FdState* Find(int fd) noexcept { return table_[Index(fd)].load(std::memory_order_acquire); }
    // May throw std::bad_alloc.
    QelEpoll_FdState& FindOrCreate(int fd);

private:
    EventLoop& NumberLoop(int fd) noexcept { return *loops_[static_cast<unsigned>(fd) % unsigned(LoopCount())]; }
    static int Index(int fd) noexcept { return (fd % 1024) * 512 + fd / 1024; }

    std::unique_ptr<EventLoop> loops_[kMaxLoops];
    std::atomic<int> loopCount_{1};
    // Entries live for the process. They are made in blocks of
    // neighbouring descriptor numbers: one by one, each would be a small
    // object left among a connection's freed memory, keeping its page from
    // going back to the system after a load.
    static constexpr int kBlockFds = 256;
    using Block = std::unique_ptr<std::optional<QelEpoll_FdState>[]>;
    std::mutex tableMutex_;
    std::vector<Block> blocks_{static_cast<std::size_t>(kMaxFd / kBlockFds)};
    std::array<std::atomic<QelEpoll_FdState*>, kMaxFd> table_{};
};

EngineState& Engine() noexcept;

// Handles one epoll event (or, with events 0, the time-outs the tick
// marked). Caller holds state.mutex. Only queues tasks.
void DispatchLocked(QelEpoll_FdState& state, uint32_t events);

// Handles one event a loop fetched, under its descriptor's lock, unless its
// registration has been replaced or removed since.
void DispatchFetched(const epoll_event& event);

// The event data of the descriptor's current registration. Caller holds
// state.mutex.
inline uint64_t EventData(const QelEpoll_FdState& state) noexcept
{
    return state.registration << kEventFdBits | static_cast<uint32_t>(state.fd);
}

// Events fetched before this call no longer reach the descriptor's waits.
// No system call: the next registration writes the new generation. Caller
// holds state.mutex.
inline void NewRegistration(QelEpoll_FdState& state) noexcept { ++state.registration; }

// Ends the half's wait: drops its wheel entry and moves its callback and
// udata out. Caller holds state.mutex.
struct TakenWait {
    QelEpoll_Event_Callback callback;
    void* udata;
};
TakenWait TakeHalf(QelEpoll_FdState& state, HalfIndex half) noexcept;

// Ends callback(fd, event, udata) when callback is set. Caller holds
// state.mutex so tasks of one descriptor keep their order. Classic mode:
// a task for the callback workers. Inline mode: collected for the loop
// thread that dispatches, else queued on the descriptor's loop.
void QueueEvent(const QelEpoll_FdState& state, TakenWait wait, int event);

// The mask that registers the waits now pending on the descriptor (with
// edgeArmed, the edge-triggered one).
uint32_t RegistrationMask(const QelEpoll_FdState& state) noexcept;

// The event that ends a read wait on these epoll bits.
inline int ReadEventOf(uint32_t events) noexcept { return (events & EPOLLIN) != 0 ? CanRead : CloseOrError; }

// epoll_ctl ADD or MOD with the fall-backs between them (ENOENT, EEXIST)
// and EINTR retried; an ADD takes a new generation. Returns 0 or -1 with
// errno.
int EpollRegister(int epollFd, int op, QelEpoll_FdState& state, uint32_t mask) noexcept;

// The epoll instance that watches the descriptor.
inline int EpollFdOf(const QelEpoll_FdState& state) noexcept { return Engine().LoopOf(state).epollFd; }

}  // namespace QelEpollEngine
