/*
 * Hands the span to poll and saves errno before another call changes it.
 */
#include "common/SyscallPoll.h"

#include "common/Libc.h"

namespace QelCommon {

int SyscallPoll::Poll(std::span<Pollfd> fds, int tmoutMsec) noexcept
{
    int r = ::poll(fds.data(), fds.size(), tmoutMsec);
    Libc::SaveErrno();
    return r;
}

}  // namespace QelCommon
