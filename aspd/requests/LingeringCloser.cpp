/*
 * Shuts the write side of answered connections and leaves their descriptors to one background
 * thread. Add queues an entry under the lock and signals an eventfd; the thread moves queued
 * entries into a set of its own, polls them together with the eventfd and serves the set after
 * each poll. The atomic count covers queued and set entries alike.
 */
#include "aspd/requests/LingeringCloser.h"

#include "common/RequestTimeoutRule.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>

namespace QelAspd::AspxCore {

LingeringCloser::LingeringCloser(int lingerMs) : _lingerMs(lingerMs) {}

LingeringCloser::~LingeringCloser()
{
    std::thread thread;
    {
        std::lock_guard lock(_lock);
        // Moved out under the lock but joined outside it, because Run takes the same lock in each
        // round and the join would wait forever.
        thread = std::move(_thread);
    }
    if (thread.joinable()) {
        _stop.store(true);
        Wake();
        thread.join();
    }
    // What is still held closes with its entries.
}

void LingeringCloser::Wake() const
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wake.Get(), &one, sizeof one);
}

void LingeringCloser::Add(QelCommon::UniqueFd fd)
{
    if (!fd)
        return;
    ::shutdown(fd.Get(), SHUT_WR);
    if (_held.load() >= kMaxHeld)
        return;  // closed here: too many linger already
    std::lock_guard lock(_lock);
    if (!_thread.joinable()) {
        // Made before the thread, which polls it. Without an eventfd nothing is queued and fd
        // closes on return.
        _wake = QelCommon::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!_wake)
            return;
        _thread = std::thread([this] { Run(); });
    }
    _held.fetch_add(1);
    _incoming.push_back(Entry{std::move(fd), QelCommon::MonotonicMs()});
    Wake();
}

void LingeringCloser::Run()
{
    LingeringSet held(_lingerMs, kMaxHeld);
    std::vector<pollfd> fds;
    while (!_stop.load()) {
        {
            std::lock_guard lock(_lock);
            for (Entry& entry : _incoming)
                if (!held.Add(std::move(entry.Fd), entry.AddedMs))
                    _held.fetch_sub(1);
            _incoming.clear();
        }
        const int64_t now = QelCommon::MonotonicMs();
        const int next = held.MsToNextDeadline(now);
        fds.assign(1, pollfd{_wake.Get(), POLLIN, 0});
        held.AppendPollFds(fds);
        // A negative value means no deadline and falls back to the linger time, since poll would
        // take it as an endless wait.
        if (::poll(fds.data(), fds.size(), next < 0 ? _lingerMs : next) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            // Reading resets the counter; left alone, the eventfd would stay readable and each
            // poll would return at once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(_wake.Get(), &count, sizeof count);
        }
        // The held descriptors follow the wake entry, in the set's order.
        _held.fetch_sub(held.Serve(std::span(fds).subspan(1), QelCommon::MonotonicMs()));
    }
    _held.fetch_sub(held.Size());
}

}  // namespace QelAspd::AspxCore
