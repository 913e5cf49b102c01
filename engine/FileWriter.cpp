// Qel_Tcp_WriteFileAsync: a header with send, then a file range with
// sendfile, under TCP_CORK so they leave in full segments.
#include "engine/WriterCompletion.h"

#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

using namespace QelEpollEngine;

namespace {

constexpr int kDefaultTimeoutSec = 30;

// State of one write, held by a single owner at a time: the pump while it sends, the pending wait
// while the socket is full. Neither head nor the descriptors are copied or closed here, so the
// caller must keep them valid until the callback runs.
struct FileWriteContext {
    int fd;
    const uint8_t* head;
    size_t headLeft;
    int fileFd;
    off_t offset;
    size_t fileLeft;
    void* udata;
    Qel_TcpWrite_Complete_Callback callback;
    // Applies to each wait for writability anew, so a slow but moving transfer can last longer
    // than this in total.
    int timeoutSec;
    bool corked;
};

void FileWriter_OnEpollEvent(int fd, int event, void* udata) noexcept;

void SetCork(int fd, int on) noexcept
{
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void FileWriter_Complete(std::unique_ptr<FileWriteContext> ctx, int result, bool onWorker) noexcept
{
    // Uncorking pushes out the last partial segment. It comes before the callback, which may close
    // fd or start another write on it.
    if (ctx->corked)
        SetCork(ctx->fd, 0);
    DeliverCompletion(ctx->fd, ctx->callback, result, ctx->udata, onWorker);
}

enum class Progress { AllSent, MustWait, Failed };

// One outcome of a send or sendfile call that took nothing.
Progress Stalled(ssize_t sent, int error, int& result) noexcept
{
    // Both loops call only with bytes left to send, so 0 is never a normal finish.
    if (sent == 0) {  // the peer is gone, or the file ended before the range did
        result = kResultReset;
        return Progress::Failed;
    }
    if (error == EAGAIN || error == EWOULDBLOCK)
        return Progress::MustWait;
    result = FailureResult(error);
    return Progress::Failed;
}

Progress SendHead(FileWriteContext& ctx, int& result) noexcept
{
    while (ctx.headLeft > 0) {
        errno = 0;
        const ssize_t sent = send(ctx.fd, ctx.head, ctx.headLeft, MSG_NOSIGNAL);
        if (sent > 0) {
            // Progress is kept in the context, so a later pump resumes mid-head: of 300 bytes with
            // 200 taken, the next send starts at byte 200 with 100 left.
            ctx.head += sent;
            ctx.headLeft -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            return Stalled(sent, errno, result);
        }
    }
    return Progress::AllSent;
}

Progress SendFileRange(FileWriteContext& ctx, int& result) noexcept
{
    while (ctx.fileFd > 0 && ctx.fileLeft > 0) {
        errno = 0;
        // sendfile advances ctx.offset itself and leaves the file's own position alone, so only
        // fileLeft needs adjusting below.
        const ssize_t sent = sendfile(ctx.fd, ctx.fileFd, &ctx.offset, ctx.fileLeft);
        if (sent > 0) {
            ctx.fileLeft -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            return Stalled(sent, errno, result);
        }
    }
    return Progress::AllSent;
}

// Runs once from the caller and again after each CanWrite. A finished head has headLeft 0, so
// SendHead then passes straight on to the file.
void FileWriter_Pump(std::unique_ptr<FileWriteContext> ctx, bool onWorker) noexcept
{
    int result = 0;
    Progress progress = SendHead(*ctx, result);
    if (progress == Progress::AllSent)
        progress = SendFileRange(*ctx, result);
    if (progress == Progress::MustWait) {
        ctx = WaitWritable(std::move(ctx), &FileWriter_OnEpollEvent);
        // Once the wait is placed, its callback owns the context and may already be running on
        // another thread, so nothing here may touch it.
        if (!ctx)
            return;
        result = FailureResult(errno);
    }
    FileWriter_Complete(std::move(ctx), result, onWorker);
}

void FileWriter_OnEpollEvent(int /*fd*/, int event, void* udata) noexcept
{
    if (!udata)
        return;  // nothing to complete, and the descriptor is not ours to close
    // Takes back the ownership that WaitWritable released, so every branch below frees the
    // context.
    std::unique_ptr<FileWriteContext> ctx(static_cast<FileWriteContext*>(udata));
    switch (event) {
    case CanWrite:
        return FileWriter_Pump(std::move(ctx), true);
    case TimeOut:
        return FileWriter_Complete(std::move(ctx), kResultTimedOut, true);
    default:
        return FileWriter_Complete(std::move(ctx), kResultReset, true);
    }
}

}  // namespace

extern "C" void Qel_Tcp_WriteFileAsync(int fd, const void* head, size_t head_len, int file_fd, off_t offset,
                                       size_t count, void* udata, Qel_TcpWrite_Complete_Callback cb,
                                       int timeout_sec)
{
    if (head == nullptr)
        head_len = 0;
    if (file_fd <= 0)
        count = 0;
    // With nothing to send, success is still posted as a task, so the callback does not run inside
    // this call.
    if (head_len == 0 && count == 0) {
        DeliverCompletion(fd, cb, 0, udata, false);
        return;
    }
    if (timeout_sec <= 0)
        timeout_sec = kDefaultTimeoutSec;
    std::unique_ptr<FileWriteContext> ctx;
    try {
        ctx = std::make_unique<FileWriteContext>(FileWriteContext{fd, static_cast<const uint8_t*>(head), head_len,
                                                                  file_fd, offset, count, udata, cb, timeout_sec,
                                                                  false});
    } catch (...) {
        DeliverCompletion(fd, cb, ENOMEM, udata, false);
        return;
    }
    const int on = 1;
    // A refused cork is not an error: the data goes out uncorked, and completion leaves the option
    // alone.
    ctx->corked = setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    FileWriter_Pump(std::move(ctx), false);
}
