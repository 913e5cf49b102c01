#include "aspd/requests/LingeringCloser.h"

#include "common/RequestTimeoutRule.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace QelAspd::AspxCore {

LingeringCloser::LingeringCloser(int lingerMs) : _lingerMs(lingerMs) {}

LingeringCloser::~LingeringCloser()
{
    std::thread thread;
    {
        std::lock_guard lock(_lock);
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
        _wake = QelCommon::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!_wake)
            return;
        _thread = std::thread([this] { Run(); });
    }
    _held.fetch_add(1);
    _incoming.push_back(Entry{std::move(fd), QelCommon::MonotonicMs() + _lingerMs});
    Wake();
}

void LingeringCloser::Run()
{
    std::vector<Entry> held;
    std::vector<pollfd> fds;
    std::array<uint8_t, 4096> discard{};
    while (!_stop.load()) {
        {
            std::lock_guard lock(_lock);
            for (Entry& entry : _incoming)
                held.push_back(std::move(entry));
            _incoming.clear();
        }
        int64_t now = QelCommon::MonotonicMs();
        int64_t nextDeadline = now + _lingerMs;
        fds.assign(1, pollfd{_wake.Get(), POLLIN, 0});
        for (const Entry& entry : held) {
            fds.push_back(pollfd{entry.Fd.Get(), POLLIN, 0});
            nextDeadline = std::min(nextDeadline, entry.DeadlineMs);
        }
        const int timeout = static_cast<int>(std::max<int64_t>(0, nextDeadline - now));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(_wake.Get(), &count, sizeof count);
        }
        now = QelCommon::MonotonicMs();
        // Entries and their pollfds share an order (after the wake entry).
        size_t kept = 0;
        for (size_t i = 0; i < held.size(); ++i) {
            bool done = now >= held[i].DeadlineMs;
            if (!done && fds[i + 1].revents != 0) {
                for (int reads = 0; reads < 16; ++reads) {
                    const ssize_t n = ::recv(held[i].Fd.Get(), discard.data(), discard.size(), MSG_DONTWAIT);
                    if (n > 0)
                        continue;
                    done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    break;
                }
            }
            if (done) {
                held[i].Fd.Reset();
                _held.fetch_sub(1);
            } else if (kept != i) {
                held[kept] = std::move(held[i]);
            }
            if (!done)
                ++kept;
        }
        held.resize(kept);
    }
    _held.fetch_sub(held.size());
}

}  // namespace QelAspd::AspxCore
