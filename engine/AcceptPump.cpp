// The accept pump: keeps one 180 s read wait on every registered listening
// socket and tells its callback when connections are pending.
//
// Each registration carries a tag that travels as the wait's udata. A
// removed listener's cancelled wait reports later, possibly after the same
// descriptor number was registered again; only events of the current
// registration are acted on.
#include "engine/EventPump.h"
#include "engine/Immortal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>

using namespace QelEpollEngine;

namespace {

constexpr int kAcceptWaitSec = 180;

struct AcceptNode {
    int listenFd;
    AcceptEventCallback callback;
    uint64_t tag;
};

void* TagToUdata(uint64_t tag) noexcept
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(tag));
}

uint64_t UdataToTag(void* udata) noexcept
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(udata));
}

void Qel_Accept_OnEpollEvent(int fd, int event, void* udata) noexcept;

// The registry mutex is held across the event-pump calls that place or
// cancel a listener's wait, so adding, removing and re-arming one
// descriptor never interleave. Lock order: registry, then the engine's.
class AcceptRegistry {
public:
    int Add(int listenFd, AcceptEventCallback cb)
    {
        std::lock_guard lock(mutex_);
        if (FindLocked(listenFd) != nodes_.end()) {
            errno = EEXIST;
            return -1;
        }
        const uint64_t tag = ++lastTag_;
        nodes_.push_front(AcceptNode{listenFd, cb, tag});
        if (QelEpoll_Listen(listenFd, CanRead, TagToUdata(tag), &Qel_Accept_OnEpollEvent, kAcceptWaitSec) != 0) {
            const int error = errno;
            nodes_.pop_front();
            errno = error;
            return -1;
        }
        return 0;
    }

    void Remove(int listenFd) noexcept
    {
        std::lock_guard lock(mutex_);
        auto node = FindLocked(listenFd);
        if (node == nodes_.end())
            return;
        nodes_.erase(node);
        QelEpoll_Remove(listenFd, 2);  // its wait reports TimeOut, which no one takes up
    }

    // The callback of the registration named by (fd, tag), or null when it
    // is no longer registered.
    AcceptEventCallback Current(int fd, uint64_t tag) noexcept
    {
        std::lock_guard lock(mutex_);
        auto node = FindLocked(fd);
        return node != nodes_.end() && node->tag == tag ? node->callback : nullptr;
    }

    // Ends the registration (fd, tag) when it is still the current one.
    bool RemoveIfCurrent(int fd, uint64_t tag) noexcept
    {
        std::lock_guard lock(mutex_);
        auto node = FindLocked(fd);
        if (node == nodes_.end() || node->tag != tag)
            return false;
        nodes_.erase(node);
        QelEpoll_Remove(fd, 2);
        return true;
    }

    // Places the next wait of registration (fd, tag). False when that
    // failed: the registration is then gone.
    bool WaitAgain(int fd, uint64_t tag) noexcept
    {
        std::lock_guard lock(mutex_);
        auto node = FindLocked(fd);
        if (node == nodes_.end() || node->tag != tag)
            return true;  // removed meanwhile: nothing to wait for
        if (QelEpoll_Listen(fd, CanRead, TagToUdata(tag), &Qel_Accept_OnEpollEvent, kAcceptWaitSec) == 0)
            return true;
        nodes_.erase(node);
        return false;
    }

private:
    std::list<AcceptNode>::iterator FindLocked(int fd) noexcept
    {
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
            if (it->listenFd == fd)
                return it;
        return nodes_.end();
    }

    std::mutex mutex_;
    std::list<AcceptNode> nodes_;  // newest first
    uint64_t lastTag_ = 0;
};

AcceptRegistry& Registry()
{
    static Immortal<AcceptRegistry> registry;
    return *registry;
}

std::atomic<bool> acceptInitialised{false};

void Notify(AcceptEventCallback cb, int fd, int event) noexcept
{
    SwallowExceptions([&] { cb(fd, event); });
}

void Qel_Accept_OnEpollEvent(int fd, int event, void* udata) noexcept
{
    const uint64_t tag = UdataToTag(udata);
    AcceptEventCallback cb = Registry().Current(fd, tag);
    if (!cb)
        return;  // a removed (or replaced) registration's last word
    switch (event) {
    case CloseOrError:
        Notify(cb, fd, QEL_ACCEPT_EVENT_ERROR);
        Registry().RemoveIfCurrent(fd, tag);
        return;
    case CanRead:
        Notify(cb, fd, QEL_ACCEPT_EVENT_CONN);
        break;
    default:  // TimeOut: no connection for a while; CanWrite: not asked for
        break;
    }
    if (!Registry().WaitAgain(fd, tag))
        Notify(cb, fd, QEL_ACCEPT_EVENT_ERROR);
}

}  // namespace

extern "C" {

void Qel_Accept_Init(void)
{
    acceptInitialised.store(true);
}

int Qel_Accept_Add(int listen_fd, AcceptEventCallback cb)
{
    try {
        return Registry().Add(listen_fd, cb);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

void Qel_Accept_Remove(int listen_fd)
{
    Registry().Remove(listen_fd);
}

}  // extern "C"
