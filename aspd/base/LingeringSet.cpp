/*
 * Keeps half-closed connections for one poll loop, which lists them, sleeps until the first
 * deadline at most and hands the poll results back. Results and entries are matched by index
 * alone, so the span given to Serve has to begin at the first descriptor this set appended.
 */
#include "aspd/base/LingeringSet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/socket.h>

namespace QelAspd {

namespace {

// Reads what the peer sent; true when the connection is done (the peer
// closed or it failed).
bool DrainDone(int fd)
{
    std::array<uint8_t, 4096> discard{};
    // At most 16 reads of 4096 bytes a round, so one fast sender cannot hold the thread; poll
    // reports the rest again.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}

}  // namespace

bool LingeringSet::Add(QelCommon::UniqueFd fd, int64_t nowMs)
{
    if (!fd)
        return false;
    ::shutdown(fd.Get(), SHUT_WR);
    if (_held.size() >= _maxHeld)
        return false;  // closed here: too many linger already
    _held.push_back(Entry{std::move(fd), nowMs + _lingerMs});
    return true;
}

void LingeringSet::AppendPollFds(std::vector<pollfd>& fds) const
{
    for (const Entry& entry : _held)
        fds.push_back(pollfd{entry.Fd.Get(), POLLIN, 0});
}

std::size_t LingeringSet::Serve(std::span<const pollfd> polled, int64_t nowMs)
{
    // Compacts in place: of entries 0, 1 and 2 with 1 done, entry 2 moves to slot 1 and kept ends
    // at 2.
    std::size_t kept = 0;
    const std::size_t count = _held.size();
    for (std::size_t i = 0; i < count; ++i) {
        bool done = nowMs >= _held[i].DeadlineMs;
        // An entry added after the poll lies past the span and is judged by its deadline alone.
        if (!done && i < polled.size() && polled[i].revents != 0)
            done = DrainDone(_held[i].Fd.Get());
        if (done)
            _held[i].Fd.Reset();
        else if (kept++ != i)
            _held[kept - 1] = std::move(_held[i]);
    }
    _held.resize(kept);
    return count - kept;
}

int LingeringSet::MsToNextDeadline(int64_t nowMs) const
{
    if (_held.empty())
        return -1;
    int64_t first = _held.front().DeadlineMs;
    for (const Entry& entry : _held)
        first = std::min(first, entry.DeadlineMs);
    // An overdue deadline gives 0; a negative timeout would make poll wait without end.
    return static_cast<int>(std::max<int64_t>(0, first - nowMs));
}

}  // namespace QelAspd
