/*
 * Pushes the fixed busy reply out on a connection that the caller keeps owning: the descriptor is
 * neither shut down nor closed here.
 */
#include "aspd/base/BusyReply.h"

#include <cerrno>
#include <cstddef>
#include <sched.h>
#include <sys/socket.h>

namespace QelAspd::BusyReply {

void Send(int fd)
{
    std::size_t sent = 0;
    // The reply fits any socket buffer: waiting for room is bounded anyway.
    for (int yields = 0; sent < kText.size() && yields < 1000;) {
        const ssize_t n = ::send(fd, kText.data() + sent, kText.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::sched_yield();
            // Counts full-buffer waits only; partial writes and interrupted sends do not use up
            // the 1000 tries.
            ++yields;
            continue;
        }
        return;
    }
}

}  // namespace QelAspd::BusyReply
