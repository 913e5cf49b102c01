// sendfile, its read-and-send fallback, and this class's own C bindings.
#include "common/Libc.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <cerrno>
#include <sys/sendfile.h>
#include <vector>

namespace QelCommon {

namespace {

constexpr int64_t kFallbackBlock = 131072;

}  // namespace

ssize_t UnixSocketApis::SendFile_linux(int out_fd, int in_fd, int64_t* offset, std::size_t count) noexcept
{
    ::off_t off = offset ? static_cast<::off_t>(*offset) : 0;
    const ssize_t r = ::sendfile(out_fd, in_fd, offset ? &off : nullptr, count);
    Libc::SaveErrno();
    if (offset)
        *offset = off;
    return r;
}

ssize_t UnixSocketApis::Writev(int fd, const iovec* iov, int iovcnt) noexcept
{
    const ssize_t r = ::writev(fd, iov, iovcnt);
    Libc::SaveErrno();
    return r;
}

ssize_t UnixSocketApis::sendmsg(int fd, const msghdr* msg, int flags) noexcept { return Libc::sendmsg(fd, msg, flags); }

ssize_t UnixSocketApis::recvmsg(int fd, msghdr* msg, int flags) noexcept { return Libc::recvmsg(fd, msg, flags); }

// Only the Linux implementation exists: this is a Linux build.
int64_t UnixSocketApis::SendFile(int out_fd, int in_fd, int64_t& offset, int64_t count)
{
    if (count <= 0)
        return 0;
    for (;;) {
        int64_t off = offset;
        const ssize_t r = SendFile_linux(out_fd, in_fd, &off, static_cast<std::size_t>(count));
        if (r > 0) {
            offset += r;
            return r;
        }
        if (r == 0) {
            // End of file: the caller's range runs past the file, and no
            // later call would send anything either.
            Libc::SetLastErrno(ENODATA);
            return -1;
        }
        const int err = Libc::LastErrno();
        if (err == EINTR)
            continue;
        if (err == 0 || err == EAGAIN || err == ENOENT)
            return 0;
        return -1;
    }
}

int64_t UnixSocketApis::SendFileByPread(int sock, int fd, int64_t& offset, int64_t count)
{
    if (count <= 0)
        return 0;
    if (offset < 0) {
        Libc::SetLastErrno(EINVAL);
        return -1;
    }
    const int64_t want = std::min(count, kFallbackBlock);
    std::vector<uint8_t> buf(static_cast<std::size_t>(want));
    // pread: the descriptor's own position may be shared and stays put.
    ssize_t n;
    while ((n = Libc::PRead(fd, buf.data(), buf.size(), offset)) == -1 && Libc::LastErrno() == EINTR) {
    }
    if (n < 0)
        return -1;
    if (n == 0) {
        Libc::SetLastErrno(ENODATA);
        return -1;
    }
    const int64_t sent = SendBytes_NoBlock(sock, buf.data(), n);
    if (sent < 0)
        return -1;
    offset += sent;
    return sent;
}

}  // namespace QelCommon
