// Send and receive loops for non-blocking sockets, and poll waits.
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/SyscallPoll.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace QelCommon {

namespace {

// Consecutive EINTR (or errno 0) results a loop accepts before it gives up.
constexpr int kMaxInterrupts = 300;
// Upper limit for one send call in SendBytes_NoBlock: 150000 bytes are offered as 65536, 65536 and
// 18928 if the socket takes each piece whole.
constexpr std::size_t kMaxSendChunk = 65536;

// Compares size with the room left instead of adding offset and size, which could overflow. The
// offset test comes first so that the subtraction cannot wrap. With total 10 and offset 4, size 6
// fits and 7 does not; offset 10 with size 0 is still in range.
bool InRange(std::size_t total, int64_t offset, int64_t size) noexcept
{
    return offset >= 0 && size >= 0 && static_cast<uint64_t>(offset) <= total &&
           static_cast<uint64_t>(size) <= total - static_cast<uint64_t>(offset);
}

// Sends until nothing is left, waiting in WaitForWrite whenever the socket is full. tm_out_ms
// limits each such wait, not the whole transfer. On false, part of the data may already have gone
// out, and the count is not reported.
bool SendAll(int fd, const uint8_t* p, std::size_t left, int tm_out_ms)
{
    const int flags = UnixSocketApis::Consts().IoFlags;
    while (left > 0) {
        const ssize_t r = Libc::send(fd, p, left, flags);
        if (r > 0) {
            p += r;
            left -= static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0)
            break;
        const int err = Libc::LastErrno();
        if (err == EINTR)
            continue;
        if (err == EAGAIN && UnixSocketApis::WaitForWrite(fd, tm_out_ms) == 1)
            continue;
        break;
    }
    return left == 0;
}

}  // namespace

// Size 0 succeeds even with a null buffer; a negative size fails.
bool UnixSocketApis::SendBytes_Block(int fd, const uint8_t* buffer, int size, int tm_out_ms)
{
    if (size <= 0)
        return size == 0;
    if (!buffer)
        return false;
    return SendAll(fd, buffer, static_cast<std::size_t>(size), tm_out_ms);
}

bool UnixSocketApis::SendBytes_Block(int fd, std::span<const uint8_t> buffer, int tm_out_ms)
{
    return SendAll(fd, buffer.data(), buffer.size(), tm_out_ms);
}

// Reads until size bytes have arrived or the socket runs dry, and returns the count, or -1 if
// there was none. On -1, lastError tells the cases apart: zero means no data yet, EREMOTE_ that
// the peer closed or the interrupts ran out. The caller must ensure that offset + size fits the
// buffer, as no length is passed here.
int UnixSocketApis::RecvBytes_NoBlock(int fd, uint8_t* lpBuffer, int offset, int size, Errno& lastError)
{
    lastError = Errno{};
    if (fd <= 2 || !lpBuffer || offset < 0 || size < 1) {
        lastError = Errno::EINVAL_;
        return -1;
    }
    const int flags = Consts().IoFlags;
    uint8_t* const base = lpBuffer + offset;
    int read = 0;
    int interrupts = 0;
    while (read < size) {
        const ssize_t r = Libc::recv(fd, base + read, static_cast<std::size_t>(size - read), flags);
        if (r > 0) {
            read += static_cast<int>(r);
            interrupts = 0;
            continue;
        }
        if (r == 0) {
            // A close after some bytes is not reported now: the caller gets those bytes, and its
            // next call reads 0 at once and sets EREMOTE_.
            if (read == 0)
                lastError = Errno::EREMOTE_;
            break;
        }
        const int err = Libc::LastErrno();
        if (err == 0 || err == EINTR) {
            if (++interrupts <= kMaxInterrupts) {
                Libc::Sched_Yield();
                continue;
            }
            lastError = read == 0 ? Errno::EREMOTE_ : Errno{};
            break;
        }
        // An error that follows received bytes is still stored, so lastError can be set although
        // the result is a positive count.
        lastError = err == EAGAIN ? Errno{} : static_cast<Errno>(err);
        break;
    }
    return read > 0 ? read : -1;
}

// Size 0 passes the range test but is then refused with EINVAL_ by the pointer overload.
int UnixSocketApis::RecvBytes_NoBlock(int fd, std::span<uint8_t> buffer, int offset, int size, Errno& lastError)
{
    if (!InRange(buffer.size(), offset, size)) {
        lastError = Errno::EINVAL_;
        return -1;
    }
    return RecvBytes_NoBlock(fd, buffer.data(), offset, size, lastError);
}

// Returns how much the socket took, which may be less than size or even 0 when it is full; the
// caller resumes from there, as SendFileByPread does by advancing its offset. A hard error gives
// -1 even if earlier chunks went out.
int64_t UnixSocketApis::SendBytes_NoBlock(int fd, const uint8_t* buffer, int64_t size)
{
    if (!buffer || size < 1)
        throw std::invalid_argument("SendBytes_NoBlock: no buffer or nothing to send.");
    const int flags = Consts().IoFlags;
    int64_t sent = 0;
    int interrupts = 0;
    while (sent < size) {
        const std::size_t chunk = std::min<uint64_t>(static_cast<uint64_t>(size - sent), kMaxSendChunk);
        const ssize_t r = Libc::send(fd, buffer + sent, chunk, flags);
        if (r > 0) {
            sent += r;
            interrupts = 0;
            continue;
        }
        if (r == 0)
            return -1;
        const int err = Libc::LastErrno();
        if (err == EAGAIN || err == 0)
            return sent;
        if (err != EINTR)
            return -1;
        if (++interrupts > kMaxInterrupts)
            return sent;
        Libc::Sched_Yield();
    }
    return sent;
}

int64_t UnixSocketApis::SendBytes_NoBlock(int fd, std::span<const uint8_t> buffer, int64_t offset, int64_t size)
{
    if (!InRange(buffer.size(), offset, size))
        throw std::invalid_argument("SendBytes_NoBlock: range outside the buffer.");
    return SendBytes_NoBlock(fd, buffer.data() + offset, size);
}

// Sends both ranges in order and moves the offsets and lengths forward in place, so after a short
// result the caller can call again with the same variables. A negative length counts as empty. A
// full socket ends the loop with the total so far, possibly 0; -1 means a hard error or nothing to
// send.
int64_t UnixSocketApis::SendBytes_writev(int fd, std::span<const uint8_t> buffer1, int64_t& offset1, int64_t& length1,
                                         std::span<const uint8_t> buffer2, int64_t& offset2, int64_t& length2)
{
    if (!InRange(buffer1.size(), offset1, std::max<int64_t>(length1, 0)) ||
        !InRange(buffer2.size(), offset2, std::max<int64_t>(length2, 0)))
        throw std::invalid_argument("SendBytes_writev: range outside the buffer.");
    if (length1 <= 0 && length2 <= 0)
        return -1;
    // sendmsg rather than writev: a vectored write must not raise SIGPIPE
    // or block either.
    const int flags = Consts().IoFlags;
    int64_t total = 0;
    int repeats = 0;
    for (;;) {
        // Rebuilt each round because the lengths shrink; a used-up range drops out, and none left
        // ends the loop.
        iovec iov[2];
        int n = 0;
        if (length1 > 0)
            iov[n++] = {const_cast<uint8_t*>(buffer1.data() + offset1), static_cast<std::size_t>(length1)};
        if (length2 > 0)
            iov[n++] = {const_cast<uint8_t*>(buffer2.data() + offset2), static_cast<std::size_t>(length2)};
        if (n == 0)
            return total;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        const ssize_t r = sendmsg(fd, &msg, flags);
        if (r > 0) {
            int64_t w = r;
            // Sent bytes are charged to the first range, the rest to the second: with lengths 100
            // and 50 and r = 120, length1 becomes 0, offset2 grows by 20 and length2 falls to 30.
            const int64_t first = std::min(w, std::max<int64_t>(length1, 0));
            if (first > 0) {
                offset1 += first;
                length1 -= first;
                w -= first;
            }
            offset2 += w;
            length2 -= w;
            total += r;
            repeats = 0;
            continue;
        }
        // A result of 0 sets no errno, so it is counted like an interrupt and cannot loop without
        // end.
        const int err = r == 0 ? EINTR : Libc::LastErrno();
        if (err == EINTR) {
            if (++repeats > kMaxInterrupts)
                return total;
            continue;
        }
        if (err == EAGAIN || err == ENOENT || err == 0)
            return total;
        return -1;
    }
}

// Returns 1 when writable, 0 on time-out and -1 on an error or a hang-up without POLLOUT. Zero and
// negative time-outs become 10 ms, so the wait is never endless.
int UnixSocketApis::WaitForWrite(int fd, int tmout_msec)
{
    long remaining = std::max(tmout_msec, 10);
    for (;;) {
        const long start = QelFuncs::NowTimeTicks();
        SyscallPoll::Pollfd p{fd, POLLOUT | POLLHUP, 0};
        const int r = SyscallPoll::Poll({&p, 1}, static_cast<int>(remaining));
        if (r > 0)
            return (p.revents & POLLOUT) ? 1 : -1;
        if (r == 0)
            return 0;
        const int err = Libc::LastErrno();
        if (err != 0 && err != EINTR)
            return -1;
        // Takes off at least 1 so that repeated interrupts use up the time even when the clock has
        // not moved. Under 4 ms left counts as timed out: 10 ms interrupted after 7 leaves 3 and
        // returns 0.
        remaining -= std::max(QelFuncs::NowTimeTicks() - start, 1L);
        if (remaining < 4)
            return 0;
    }
}

// Same results as WaitForWrite, but the time-out is held between 20 and 65535 ms. A peer's orderly
// close also raises POLLIN, so 1 can mean that the next recv returns 0.
int UnixSocketApis::WaitForRead(int fd, int tmout_msec)
{
    if (SocketReadable(fd))
        return 1;
    long remaining = std::clamp(tmout_msec, 20, 65535);
    for (;;) {
        const long start = QelFuncs::NowTimeTicks();
        SyscallPoll::Pollfd p{fd, POLLIN | POLLHUP, 0};
        const int r = SyscallPoll::Poll({&p, 1}, static_cast<int>(remaining));
        if (r > 0)
            return (p.revents & POLLIN) ? 1 : -1;
        if (r < 0 && Libc::LastErrno() != EINTR)
            return -1;
        remaining -= QelFuncs::NowTimeTicks() - start;
        if (remaining < 5)
            return 0;
        Libc::USleep(1000);
    }
}

// False covers an empty queue, a closed peer and an error alike; WaitForRead goes on to poll to
// tell them apart.
bool UnixSocketApis::SocketReadable(int fd)
{
    uint8_t b = 0;
    ssize_t r;
    while ((r = Libc::recv(fd, &b, 1, Consts().PeekFlags)) == -1 && Libc::LastErrno() == EINTR) {
    }
    return r == 1;
}

// Probes with a zero-length send, which puts no data into a TCP stream but would emit an empty
// datagram on a datagram socket. A full send buffer (EAGAIN) still counts as available.
bool UnixSocketApis::SocketAvailable(int fd)
{
    const uint8_t b = 0;
    for (;;) {
        if (Libc::send(fd, &b, 0, Consts().IoFlags) >= 0)
            return true;
        const int err = Libc::LastErrno();
        if (err == EAGAIN)
            return true;
        if (err != EINTR)
            return false;
    }
}

}  // namespace QelCommon
