// poll(2) over an array of entries; the returned events are written back.
#pragma once

#include <poll.h>
#include <span>

namespace QelCommon {

class SyscallPoll {
public:
    using Pollfd = ::pollfd;

    // Entries with events, 0 on time-out, -1 with errno (saved like every
    // Libc binding). tmoutMsec -1 waits without limit.
    static int Poll(std::span<Pollfd> fds, int tmoutMsec) noexcept;
};

}  // namespace QelCommon
