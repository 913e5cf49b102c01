// Per-descriptor state of the event pump: a read half and a write half,
// each with at most one pending one-shot wait and its wheel entry.
#pragma once

#include "engine/qelepoll.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace QelEpollEngine {

class TimerWheel;
struct QelEpoll_FdState;

// A wheel entry names the wait it times out by its half's generation, so an
// entry a tick has already taken never times out a newer wait. Each half
// carries its own entry (a node of its slot's list), so placing a wait
// allocates nothing; every field is guarded by the slot's lock.
struct TimerWheelEntry {
    TimerWheelEntry* prev = nullptr;
    TimerWheelEntry* next = nullptr;
    QelEpoll_FdState* owner = nullptr;
    uint64_t generation = 0;
    bool linked = false;
};

enum HalfIndex { kReadHalf = 0, kWriteHalf = 1 };

struct WaitHalf {
    QelEpoll_Event_Callback callback = nullptr;  // null = no wait pending
    void* udata = nullptr;
    TimerWheel* wheel = nullptr;  // null = in no wheel
    int slot = -1;
    bool timedOut = false;
    uint64_t generation = 0;  // one more for every wait placed on this half
    TimerWheelEntry entry;

    bool Waiting() const noexcept { return callback != nullptr; }
};

struct QelEpoll_FdState {
    explicit QelEpoll_FdState(int descriptor) noexcept : fd(descriptor) {}
    QelEpoll_FdState(const QelEpoll_FdState&) = delete;
    QelEpoll_FdState& operator=(const QelEpoll_FdState&) = delete;

    const int fd;
    std::mutex mutex;  // guards both halves and the epoll registration
    WaitHalf halves[2];
    // Inline mode: the descriptor stays in its epoll set (disarmed) after
    // its waits end, so the next wait re-arms it with one MOD.
    bool registered = false;
    // Inline mode, after a read wait placed by QelEpoll_ListenEdge: the
    // registration is edge-triggered and stays armed between read waits,
    // so the next such wait needs no system call.
    bool edgeArmed = false;
    // With edgeArmed: the read readiness (epoll bits) that came while no
    // read wait was pending; it ends the next edge wait at once.
    uint32_t missedEdge = 0;
    // The generation of the epoll registration, which its events carry
    // beside the number: a new registration, a removal and a forgetting
    // each take the next one, so an event the loop fetched before them
    // (of a connection that may be closed, its number taken by another)
    // is told apart and dropped.
    uint64_t registration = 0;
    // Inline mode: the loop placed on the descriptor (QelEpoll_PlaceOnLoop),
    // -1 for its number's own loop. Changed only while no wait is pending.
    std::atomic<int> placedLoop{-1};

    // Drops what an edge-armed registration remembers.
    void ForgetEdge() noexcept
    {
        edgeArmed = false;
        missedEdge = 0;
    }
};

}  // namespace QelEpollEngine
