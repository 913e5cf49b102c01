// The connect wait: a write wait on a connecting descriptor whose end is
// told by the socket's pending error rather than by readiness alone.
#include "engine/qelepoll_loops.h"

#include <cerrno>
#include <memory>
#include <sys/socket.h>

namespace {

struct ConnectWaitState {
    QelEpoll_Connect_Callback callback;
    void* udata;
};

int PendingError(int fd) noexcept
{
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno != 0 ? errno : EBADF;
    return error;
}

void OnConnectEvent(int fd, int event, void* udata)
{
    const std::unique_ptr<ConnectWaitState> state(static_cast<ConnectWaitState*>(udata));
    int error = ETIMEDOUT;
    if (event == CanWrite) {
        error = PendingError(fd);
    } else if (event == CloseOrError) {
        // A refused or reset connect; a wait replaced by another one ends
        // here too, with nothing pending on the socket.
        error = PendingError(fd);
        if (error == 0)
            error = ECONNABORTED;
    }
    state->callback(fd, error, state->udata);
}

}  // namespace

extern "C" int QelEpoll_ConnectWait(int fd, void* udata, QelEpoll_Connect_Callback cb, int timeout_sec)
{
    if (cb == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::unique_ptr<ConnectWaitState> state;
    try {
        state = std::make_unique<ConnectWaitState>(ConnectWaitState{cb, udata});
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (QelEpoll_Listen(fd, CanWrite, state.get(), &OnConnectEvent, timeout_sec) != 0)
        return -1;
    state.release();  // taken back by OnConnectEvent
    return 0;
}
