// The C interface of the native event engine qelepoll: the event pump, the
// accept pump, the asynchronous TCP writers and the OS constant table.
// Every callback runs on one of the engine's callback workers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define QEL_EXPORT __attribute__((visibility("default")))
#else
#define QEL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Readiness events (SOCKEVENT).
enum SOCKEVENT { CloseOrError = -1, TimeOut = 0, CanRead = 1, CanWrite = 2 };

// Accept pump events (QEL_ACCEPT_EVENTS).
enum QEL_ACCEPT_EVENTS {
    QEL_ACCEPT_EVENT_ERROR = -1,
    QEL_ACCEPT_EVENT_NONE = 0,
    QEL_ACCEPT_EVENT_CONN = 1
};

typedef void (*QelEpoll_Event_Callback)(int fd, int event, void* udata);
typedef void (*AcceptEventCallback)(int listen_fd, int event);
typedef void (*Qel_TcpWrite_Complete_Callback)(int fd, int result, void* udata);

// The 44 operating-system constants, in table order.
typedef struct Defs {
    int32_t values[44];
} Defs;

QEL_EXPORT int QelEpoll_Init(void);
QEL_EXPORT int QelEpoll_Start(void);
QEL_EXPORT bool QelEpoll_IsRunning(void);
QEL_EXPORT void QelEpoll_Close(void);
QEL_EXPORT int QelEpoll_Listen(int fd, int kind, void* udata, QelEpoll_Event_Callback cb, int timeout_sec);
QEL_EXPORT void QelEpoll_Remove(int fd, int ignored);
QEL_EXPORT int64_t QelNowMsec(void);

QEL_EXPORT void Qel_Accept_Init(void);
QEL_EXPORT int Qel_Accept_Add(int listen_fd, AcceptEventCallback cb);
QEL_EXPORT void Qel_Accept_Remove(int listen_fd);

QEL_EXPORT void Qel_Tcp_WriteByteAsync(int fd, const void* buf1, size_t len1, const void* buf2, size_t len2,
                                       void* udata, Qel_TcpWrite_Complete_Callback cb, int timeout_sec);
QEL_EXPORT void Qel_Tcp_WriteFileAsync(int fd, const void* head, size_t head_len, int file_fd, off_t offset,
                                       size_t count, void* udata, Qel_TcpWrite_Complete_Callback cb,
                                       int timeout_sec);

QEL_EXPORT const Defs* GetSystemDefines(void);

#ifdef __cplusplus
}
#endif
