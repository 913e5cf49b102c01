// Qel_Tcp_WriteByteAsync: writes two memory buffers with writev, waiting for
// writability on its own, and reports one completion code.
#include "engine/WriterCompletion.h"

#include <cerrno>
#include <cstdint>
#include <sys/uio.h>

using namespace QelEpollEngine;

namespace {

constexpr int kDefaultTimeoutSec = 30;

// One write in progress, owned by one unique_ptr at a time as it passes between the pump and the
// wait. The buffers are borrowed, not copied, so the caller must keep them valid until the
// callback. At each writev, totalLeft equals firstLen - firstSent + secondLen.
struct ByteWriteContext {
    int fd;
    size_t totalLeft;
    const uint8_t* first;
    size_t firstLen;
    const uint8_t* second;
    size_t secondLen;
    size_t firstSent;  // may run past firstLen into the second buffer
    void* udata;
    Qel_TcpWrite_Complete_Callback callback;
    int timeoutSec;
};

void ByteWriter_OnEpollEvent(int fd, int event, void* udata) noexcept;

void ByteWriter_Complete(std::unique_ptr<ByteWriteContext> ctx, int result, bool onWorker) noexcept
{
    DeliverCompletion(ctx->fd, ctx->callback, result, ctx->udata, onWorker);
}

// Writes until everything is sent, an error ends it, or the socket is full. In the last case the
// context goes to the wait, and ByteWriter_OnEpollEvent calls the pump again to resume from the
// stored counts.
void ByteWriter_Pump(std::unique_ptr<ByteWriteContext> ctx, bool onWorker) noexcept
{
    for (;;) {
        if (ctx->totalLeft == 0)
            return ByteWriter_Complete(std::move(ctx), 0, onWorker);
        // The first buffer is done, so the second takes its place and the overshoot becomes its
        // offset. With lengths 10 and 20 and 15 bytes written, firstSent goes from 15 to 5 and
        // firstLen becomes 20. Bytes are still left here, so the new first buffer is never already
        // finished.
        if (ctx->firstSent >= ctx->firstLen) {
            ctx->firstSent -= ctx->firstLen;
            ctx->first = ctx->second;
            ctx->firstLen = ctx->secondLen;
            ctx->second = nullptr;
            ctx->secondLen = 0;
        }
        iovec iov[2] = {
            {const_cast<uint8_t*>(ctx->first + ctx->firstSent), ctx->firstLen - ctx->firstSent},
            {const_cast<uint8_t*>(ctx->second), ctx->secondLen},
        };
        const int count = ctx->second != nullptr && ctx->secondLen != 0 ? 2 : 1;
        errno = 0;
        const ssize_t written = writev(ctx->fd, iov, count);
        if (written > 0) {
            ctx->firstSent += static_cast<size_t>(written);
            ctx->totalLeft -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                return ByteWriter_Complete(std::move(ctx), FailureResult(error), onWorker);
        }
        // Full (or nothing taken): wait until the socket can take more.
        ctx = WaitWritable(std::move(ctx), &ByteWriter_OnEpollEvent);
        // A context handed back has no wait to finish it, so it is completed here with errno. A
        // null one now belongs to the wait and must not be touched.
        if (ctx)
            ByteWriter_Complete(std::move(ctx), FailureResult(errno), onWorker);
        return;
    }
}

void ByteWriter_OnEpollEvent(int /*fd*/, int event, void* udata) noexcept
{
    if (!udata)
        return;  // nothing to complete, and the descriptor is not ours to close
    // Takes back the ownership the wait held, so every branch below must pass the context on or
    // complete it.
    std::unique_ptr<ByteWriteContext> ctx(static_cast<ByteWriteContext*>(udata));
    switch (event) {
    case CanWrite:
        return ByteWriter_Pump(std::move(ctx), true);
    case TimeOut:
        return ByteWriter_Complete(std::move(ctx), kResultTimedOut, true);
    default:
        return ByteWriter_Complete(std::move(ctx), kResultReset, true);
    }
}

}  // namespace

extern "C" void Qel_Tcp_WriteByteAsync(int fd, const void* buf1, size_t len1, const void* buf2, size_t len2,
                                       void* udata, Qel_TcpWrite_Complete_Callback cb, int timeout_sec)
{
    // An empty first buffer is replaced by the second, so the pump starts with bytes in its first
    // slot: a null buf1 with 8 bytes in buf2 becomes len1 8, len2 0.
    if (buf1 == nullptr || len1 == 0) {
        buf1 = buf2;
        len1 = buf1 == nullptr ? 0 : len2;
        buf2 = nullptr;
        len2 = 0;
    }
    if (buf2 == nullptr)
        len2 = 0;
    const size_t total = len1 + len2;
    if (total == 0) {
        DeliverCompletion(fd, cb, 0, udata, false);
        return;
    }
    // Zero, negative values and 1 all select the 30 s default; 2 is the shortest timeout kept.
    if (timeout_sec <= 1)
        timeout_sec = kDefaultTimeoutSec;
    std::unique_ptr<ByteWriteContext> ctx;
    try {
        ctx = std::make_unique<ByteWriteContext>(ByteWriteContext{
            fd, total, static_cast<const uint8_t*>(buf1), len1, static_cast<const uint8_t*>(buf2), len2, 0,
            udata, cb, timeout_sec});
    } catch (...) {
        DeliverCompletion(fd, cb, ENOMEM, udata, false);
        return;
    }
    ByteWriter_Pump(std::move(ctx), false);
}
