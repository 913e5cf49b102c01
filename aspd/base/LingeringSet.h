// Connections answered before their request was read, held until they can
// be closed without a reset: the write side is shut at once, whatever the
// peer still sends is read and dropped, and the descriptor is closed when
// the peer closes or the linger time passes. A plain close with unread
// bytes would reset the connection, and the peer could lose the answer or
// fail writing the rest of its request. One thread serves a set: it polls
// the descriptors the set lists and hands the results back.
#pragma once

#include "common/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>
#include <vector>

namespace QelAspd {

class LingeringSet {
public:
    LingeringSet(int lingerMs, std::size_t maxHeld) : _lingerMs(lingerMs), _maxHeld(maxHeld) {}

    // Shuts fd's write side and holds it until nowMs + the linger time;
    // beyond maxHeld descriptors it is closed at once (false).
    bool Add(QelCommon::UniqueFd fd, int64_t nowMs);
    // One pollfd per held descriptor, in the set's order, appended to fds.
    void AppendPollFds(std::vector<pollfd>& fds) const;
    // polled answers the held descriptors in that order: reads what came
    // and closes those that are done. The number closed.
    std::size_t Serve(std::span<const pollfd> polled, int64_t nowMs);
    // Milliseconds from nowMs to the first deadline; -1 when none is held.
    int MsToNextDeadline(int64_t nowMs) const;
    std::size_t Size() const noexcept { return _held.size(); }

private:
    struct Entry {
        QelCommon::UniqueFd Fd;
        int64_t DeadlineMs = 0;
    };

    int _lingerMs;
    std::size_t _maxHeld;
    std::vector<Entry> _held;
};

}  // namespace QelAspd
