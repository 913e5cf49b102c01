// The inline multi-loop mode of the engine. These functions are not part
// of the shared library's interface (they stay hidden there); only a
// program that links the engine in reaches them.
#pragma once

#include "engine/qelepoll.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QelEpoll_LoopStep)(void* arg);

// Before QelEpoll_Init: run count loops (1..64) whose threads run the
// callbacks themselves. 0, or -1 with errno EBUSY once initialised or
// EINVAL for a bad count.
int QelEpoll_UseLoops(int count);
// The number of loops, 0 in the classic mode.
int QelEpoll_LoopCount(void);
// Inline mode: queues step(arg) on the thread of the loop that owns fd;
// 0, or -1 with errno (ENOTSUP in the classic mode, EBADF for a bad fd,
// ENOMEM). The step never runs inside this call.
int QelEpoll_RunOnLoop(int fd, QelEpoll_LoopStep step, void* arg);
// The index of the loop whose thread calls, or -1.
int QelEpoll_CurrentLoop(void);

// Inline mode: fd, a descriptor with no wait pending (one just opened,
// say), belongs to loop `loop` from now on instead of loop fd % count: its
// waits, their callbacks and time-outs, its writers' completions and the
// steps queued for it run there. A registration it still has moves with
// it. QelEpoll_Remove and QelEpoll_ForgetClosing drop the choice, so the
// next descriptor of the number starts on its number's loop. 0, or -1
// with errno (ENOTSUP in the classic mode, EBADF for a bad fd, EINVAL for
// a bad loop, EBUSY while a wait of fd is pending, ENOMEM).
int QelEpoll_PlaceOnLoop(int fd, int loop);
// The index of the loop that owns fd now; -1 in the classic mode or for a
// bad fd.
int QelEpoll_LoopOf(int fd);

// The caller closes fd next and no wait of it is pending: the close ends
// its registration in the kernel, so the engine forgets it too (with the
// loop placed on it, the readiness an edge-armed registration kept and the
// events its loop fetched but has not handled yet), and the next wait on a
// descriptor of that number registers it afresh, on its number's loop,
// instead of first trying to change a registration that is gone. No
// system call.
void QelEpoll_ForgetClosing(int fd);

// A read wait for a caller that has found fd empty since its last read
// wait ended (a receive failed with EAGAIN or returned less than it asked
// for) and that waits again when a CanRead finds nothing. In the inline
// mode fd then stays registered edge-triggered between such waits, so a
// wait makes no system call: readiness that comes while none is pending is
// kept, and the next wait ends at once (on fd's loop, never inside this
// call) when a look finds it still there. fresh (non-zero) on the first such wait of a connection registers
// fd anew, so a reused descriptor number never inherits what a closed one
// left. QelEpoll_Remove and QelEpoll_ForgetClosing drop what is kept. In
// the classic mode the same as QelEpoll_Listen(fd, CanRead, ...).
// 0, or -1 with errno.
int QelEpoll_ListenEdge(int fd, void* udata, QelEpoll_Event_Callback cb, int timeout_sec, int fresh);

// The end of a non-blocking connect: error 0 when fd is connected,
// ETIMEDOUT when timeout_sec passed first (or the wait was removed), else
// the connect's own error (SO_ERROR).
typedef void (*QelEpoll_Connect_Callback)(int fd, int error, void* udata);
// Waits for the non-blocking connect under way on fd to end; cb runs
// once, like any wait's callback (on fd's loop in the inline mode), never
// inside this call. 0, or -1 with errno (cb then never runs).
int QelEpoll_ConnectWait(int fd, void* udata, QelEpoll_Connect_Callback cb, int timeout_sec);

#ifdef __cplusplus
}
#endif
