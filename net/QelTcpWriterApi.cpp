/*
 * Sends one or two byte ranges, or a header and a file range, on a socket and reports whether all
 * of it went out. With event loops enabled, the task forms first send what the socket takes
 * without waiting and pass the rest to the engine's writer; otherwise small byte writes block on
 * the caller's thread and other writes go to the engine whole. A completion crosses the engine as
 * a heap-allocated WriteState behind a void pointer, which TcpWrite__Complete takes back, runs and
 * frees.
 */
#include "net/QelTcpWriterApi.h"

#include "common/Libc.h"
#include "common/UnixSocketApis.h"
#include "common/UnhandledException.h"
#include "net/EngineBinding.h"
#include "net/EngineHandlers.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;

// One write in flight; its address is the engine's user data.
struct WriteState {
    QelTcpWriterApi::WriteDone done;
};

// Gives up ownership of the state: the pointer must reach TcpWrite__Complete exactly once, since
// without that call it leaks and a second call would free it twice.
void* ToUdata(QelTcpWriterApi::WriteDone done)
{
    return std::make_unique<WriteState>(WriteState{std::move(done)}).release();
}

int WriteTimeout(int timeout) noexcept { return timeout < 3 ? 30 : timeout; }

enum class Sent { All, Full, Failed };

// Inline mode: sends what the socket takes now, never waiting. Advances
// the parts past what went out.
Sent SendNow(int fd, std::span<const uint8_t>& part1, std::span<const uint8_t>& part2, int moreFlag = 0) noexcept
{
    for (;;) {
        // Moving part2 up keeps bytes in the first iovec, and the exchange empties part2 so that
        // they are not sent twice.
        if (part1.empty() && !part2.empty())
            part1 = std::exchange(part2, {});
        if (part1.empty())
            return Sent::All;
        iovec iov[2] = {{const_cast<uint8_t*>(part1.data()), part1.size()},
                        {const_cast<uint8_t*>(part2.data()), part2.size()}};
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = part2.empty() ? 1 : 2;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process; MSG_DONTWAIT keeps this call from waiting even on a blocking socket.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | moreFlag);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Full : Sent::Failed;
        }
        auto taken = static_cast<size_t>(sent);
        // With parts of 100 and 50 bytes and 120 sent, part1 becomes empty, 20 bytes are left to
        // take off part2, and its last 30 remain for the caller.
        const size_t first = std::min(taken, part1.size());
        part1 = part1.subspan(first);
        taken -= first;
        part2 = part2.subspan(std::min(taken, part2.size()));
        if (!part1.empty() || !part2.empty()) {
            if (sent == 0)
                return Sent::Failed;
            // A short send filled the socket: the engine waits for room.
            return Sent::Full;
        }
    }
}

// Inline mode: the file range after the header, while the socket takes it.
Sent SendFileNow(int fd, int filefd, int64_t& offset, int64_t& left) noexcept
{
    while (left > 0) {
        // sendfile updates this copy and leaves the file's own position alone. From offset 1000
        // with 5000 left, a send of 2000 gives offset 3000 and 3000 left. It takes no flags, so
        // not waiting here depends on the socket being non-blocking.
        off_t at = static_cast<off_t>(offset);
        const ssize_t sent = ::sendfile(fd, filefd, &at, static_cast<size_t>(left));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Full : Sent::Failed;
        }
        if (sent == 0)
            return Sent::Failed;  // the file ended before the range did
        offset += sent;
        left -= sent;
    }
    return Sent::All;
}

}  // namespace

namespace EngineHandlers {

// Shared by every write form, on an engine worker.
void TcpWrite__Complete(int sck, int error, void* udatPtr) noexcept
{
    std::unique_ptr<WriteState> state(static_cast<WriteState*>(udatPtr));
    if (!state) {
        // Without its state the write's owner is unknown: the descriptor
        // may already belong to someone else, so it is left alone.
        NetCore::WriteLog("* ERROR: QelTcpWriterApi: write completion without its state, fd=" + std::to_string(sck));
        return;
    }
    // This function is noexcept, so an exception that got out of the completion would end the
    // process. Any error other than 0, such as the ENOSYS of a missing table, reaches the
    // completion as false.
    QelCommon::UnhandledException::Guard([&] { state->done(error == 0); });
}

}  // namespace EngineHandlers

using EngineHandlers::TcpWrite__Complete;

void QelTcpWriterApi::Qel_Tcp_WriteByteAsync(int fd, const void* buf1, size_t len1, const void* buf2, size_t len2,
                                             void* udata, Qel_TcpWrite_Complete_Callback cb, int timeout_sec) noexcept
{
    // Without an installed table the callback runs right here, before this call returns, so udata
    // may already be freed when the caller goes on.
    const EngineFunctions* table = EngineBinding::Table();
    if (!table) {
        Libc::SetLastErrno(ENOSYS);
        cb(fd, ENOSYS, udata);
        return;
    }
    // Cleared first, so that the value saved after the call cannot be a leftover from an earlier
    // one.
    errno = 0;
    table->Qel_Tcp_WriteByteAsync(fd, buf1, len1, buf2, len2, udata, cb, timeout_sec);
    Libc::SaveErrno();
}

void QelTcpWriterApi::Qel_Tcp_WriteFileAsync(int fd, const void* head, size_t head_len, int file_fd, off_t offset,
                                             size_t count, void* udata, Qel_TcpWrite_Complete_Callback cb,
                                             int timeout_sec) noexcept
{
    // As in the byte form, a missing table completes the write with ENOSYS on the caller's thread.
    const EngineFunctions* table = EngineBinding::Table();
    if (!table) {
        Libc::SetLastErrno(ENOSYS);
        cb(fd, ENOSYS, udata);
        return;
    }
    errno = 0;
    table->Qel_Tcp_WriteFileAsync(fd, head, head_len, file_fd, offset, count, udata, cb, timeout_sec);
    Libc::SaveErrno();
}

std::optional<bool> QelTcpWriterApi::SendWhatGoesNow(int sck, std::span<const uint8_t>& part1,
                                                     std::span<const uint8_t>& part2) noexcept
{
    // SendNow narrows the caller's own spans, so after nullopt they can go to the engine as they
    // are.
    switch (SendNow(sck, part1, part2)) {
    case Sent::All:
        return true;
    case Sent::Failed:
        return false;
    default:
        return std::nullopt;
    }
}

std::optional<bool> QelTcpWriterApi::SendFileWhatGoesNow(int sck, std::span<const uint8_t>& header, int filefd,
                                                         int64_t& offset, int64_t& left) noexcept
{
    const bool hasFile = filefd >= 1 && left >= 1;
    std::span<const uint8_t> none;
    // The header waits for the file's first bytes.
    Sent sent = SendNow(sck, header, none, hasFile ? MSG_MORE : 0);
    // The file starts only once the whole header is out. If the header fills the socket, offset
    // and left are unchanged and the engine gets the full file range.
    if (sent == Sent::All && hasFile)
        sent = SendFileNow(sck, filefd, offset, left);
    if (sent == Sent::All)
        return true;
    if (sent == Sent::Failed)
        return false;
    return std::nullopt;
}

std::optional<bool> QelTcpWriterApi::TcpWriteAsync(int sck, std::span<const uint8_t> part1,
                                                   std::span<const uint8_t> part2, int timeout, WriteDone done)
{
    const size_t total = part1.size() + part2.size();
    if (total == 0)
        return true;
    timeout = WriteTimeout(timeout);
    if (EventLoops::Enabled()) {
        // Never blocks: what the socket does not take now goes to the
        // engine writer, which waits for room.
        if (const auto now = SendWhatGoesNow(sck, part1, part2))
            return now;
        Qel_Tcp_WriteByteAsync(sck, part1.data(), part1.size(), part2.data(), part2.size(),
                               ToUdata(std::move(done)), &TcpWrite__Complete, timeout);
        return std::nullopt;
    }
    // A total of 32767 bytes is sent here and blocks for up to the timeout; 32768 goes to the
    // engine.
    if (total < kSmallWrite) {
        const int timeoutMsec = timeout * 1000;
        if (part2.empty())
            return QelCommon::UnixSocketApis::SendBytes_Block(sck, part1, timeoutMsec);
        if (part1.empty())
            return QelCommon::UnixSocketApis::SendBytes_Block(sck, part2, timeoutMsec);
        // Joining the parts lets one blocking send cover both. The copies fit because total is
        // below the array's size, and only the first total bytes, the ones written, are sent.
        std::array<uint8_t, kSmallWrite> joined;
        std::memcpy(joined.data(), part1.data(), part1.size());
        std::memcpy(joined.data() + part1.size(), part2.data(), part2.size());
        return QelCommon::UnixSocketApis::SendBytes_Block(sck, std::span(joined.data(), total), timeoutMsec);
    }
    Qel_Tcp_WriteByteAsync(sck, part1.data(), part1.size(), part2.data(), part2.size(), ToUdata(std::move(done)),
                           &TcpWrite__Complete, timeout);
    return std::nullopt;
}

void QelTcpWriterApi::TcpWriteAsync(int sck, std::span<const uint8_t> part1, std::span<const uint8_t> part2,
                                    WriteDone callback, int timeout)
{
    if (part1.empty() && part2.empty()) {
        callback(true);
        return;
    }
    // The bytes go to the engine even with event loops enabled, so apart from the empty case the
    // caller's thread makes no send attempt of its own.
    Qel_Tcp_WriteByteAsync(sck, part1.data(), part1.size(), part2.data(), part2.size(), ToUdata(std::move(callback)),
                           &TcpWrite__Complete, WriteTimeout(timeout));
}

std::optional<bool> QelTcpWriterApi::Tcp_SendFile(int socket, std::span<const uint8_t> header, int filefd,
                                                  int64_t foffset, int64_t fcount, int tmout, WriteDone done)
{
    const bool hasFile = filefd >= 1 && fcount >= 1;
    if (header.empty() && !hasFile)
        return true;
    if (EventLoops::Enabled()) {
        // What goes out at once completes at once; the engine's file writer
        // takes only the rest. The header waits for the file's first bytes.
        int64_t offset = foffset < 0 ? 0 : foffset;
        // Stays 0 without a file, which makes the engine call below pass -1 as the file descriptor
        // when only header bytes remain.
        int64_t left = hasFile ? fcount : 0;
        if (const auto now = SendFileWhatGoesNow(socket, header, filefd, offset, left))
            return now;
        Qel_Tcp_WriteFileAsync(socket, header.empty() ? nullptr : header.data(), header.size(),
                               left > 0 ? filefd : -1, static_cast<off_t>(offset), static_cast<size_t>(left),
                               ToUdata(std::move(done)), &TcpWrite__Complete, tmout);
        return std::nullopt;
    }
    Qel_Tcp_WriteFileAsync(socket, header.empty() ? nullptr : header.data(), header.size(), hasFile ? filefd : -1,
                           static_cast<off_t>(foffset < 0 ? 0 : foffset), hasFile ? static_cast<size_t>(fcount) : 0,
                           ToUdata(std::move(done)), &TcpWrite__Complete, tmout);
    return std::nullopt;
}

}  // namespace QelNetEngine
