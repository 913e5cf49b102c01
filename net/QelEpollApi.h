// Calls into the native engine's event pump and accept pump through the
// installed function table. Each call clears errno before and saves it
// right after as the calling thread's last error (Libc::LastErrno), which
// the caller reads when the result says failure. Without an installed
// table the calls fail with ENOSYS.
#pragma once

#include "engine/qelepoll.h"

#include <cstdint>

namespace QelNetEngine {

class QelEpollApi {
public:
    using SOCKEVENT = ::SOCKEVENT;
    using QelEpoll_Event_Callback = ::QelEpoll_Event_Callback;

    static int QelEpoll_Init() noexcept;
    static int QelEpoll_Start() noexcept;
    static bool QelEpoll_IsRunning() noexcept;
    static void QelEpoll_Close() noexcept;
    static int QelEpoll_Listen(int sck, SOCKEVENT kind, void* udata, QelEpoll_Event_Callback callback,
                               unsigned timeout_sec) noexcept;
    // A read wait that may stay edge-armed (see QelEpoll_ListenEdge); an
    // ordinary read wait when the engine does not offer it.
    static int QelEpoll_ListenEdge(int sck, void* udata, QelEpoll_Event_Callback callback, unsigned timeout_sec,
                                   bool fresh) noexcept;
    static void QelEpoll_Remove(int fd, int ignored) noexcept;
    static int64_t QelNowMsec() noexcept;
};

class QelAcceptApi {
public:
    using QEL_ACCEPT_EVENTS = ::QEL_ACCEPT_EVENTS;
    using AcceptEventCallback = ::AcceptEventCallback;

    static void Qel_Accept_Init() noexcept;
    static int Qel_Accept_Add(int listen_fd, AcceptEventCallback callback) noexcept;
    static void Qel_Accept_Remove(int listen_fd) noexcept;
};

}  // namespace QelNetEngine
