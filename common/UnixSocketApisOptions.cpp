// Socket options and the blocking-mode switch.
#include "common/Libc.h"
#include "common/Timeval.h"
#include "common/UnixSocketApis.h"

#include <cerrno>

namespace QelCommon {

namespace {

// Passes on setsockopt's 0 or -1. The kernel reads a whole int here, so the bool setters count on
// true arriving as 1 and false as 0.
int SetInt(int fd, int level, int name, int value)
{
    return Libc::setsockopt(fd, level, name, &value, sizeof value);
}

// Writes value on success alone; after a -1 the caller's variable still holds what it held before.
int GetInt(int fd, int level, int name, int& value)
{
    int v = 0;
    int len = sizeof v;
    const int r = Libc::getsockopt(fd, level, name, &v, len);
    if (r == 0)
        value = v;
    return r;
}

int GetBool(int fd, int level, int name, bool& on)
{
    int v = 0;
    const int r = GetInt(fd, level, name, v);
    if (r == 0)
        on = v != 0;
    return r;
}

// 0 ms removes the limit, since the kernel takes a zero timeval as no time-out; ConnectUnix uses
// that to drop its send time-out once connected.
int SetTimeout(int fd, int name, long ms)
{
    const ::timeval tv = Timeval(ms).ToC();
    return Libc::setsockopt(fd, UnixSocketApis::Consts().SOL_SOCKET_, name, &tv, sizeof tv);
}

int GetTimeout(int fd, int name, long& ms)
{
    ::timeval tv{};
    int len = sizeof tv;
    const int r = Libc::getsockopt(fd, UnixSocketApis::Consts().SOL_SOCKET_, name, &tv, len);
    if (r == 0) {
        // The kernel answers in seconds and microseconds, and Timeval joins them again: 1 s and
        // 500000 us give 1500 ms.
        Timeval t;
        t.tv_sec = tv.tv_sec;
        t.tv_usec = tv.tv_usec;
        ms = t.Value();
    }
    return r;
}

// Retries when a signal interrupts the call, so -1 is a real failure. Callers must test for it
// before looking at single bits, because -1 has every bit set.
int GetFlags(int fd)
{
    int flags;
    while ((flags = Libc::Fcntl(fd, FcntlCommand::GetFl)) == -1 && Libc::LastErrno() == EINTR) {
    }
    return flags;
}

}  // namespace

int UnixSocketApis::SetSendTimeout(int fd, long ms) { return SetTimeout(fd, Consts().SO_SNDTIMEO_, ms); }
int UnixSocketApis::GetSendTimeout(int fd, long& ms) { return GetTimeout(fd, Consts().SO_SNDTIMEO_, ms); }
int UnixSocketApis::SetRecvTimeout(int fd, long ms) { return SetTimeout(fd, Consts().SO_RCVTIMEO_, ms); }
int UnixSocketApis::GetRecvTimeout(int fd, long& ms) { return GetTimeout(fd, Consts().SO_RCVTIMEO_, ms); }

int UnixSocketApis::SetSendBufferSize(int fd, int size) { return SetInt(fd, Consts().SOL_SOCKET_, Consts().SO_SNDBUF_, size); }
int UnixSocketApis::GetSendBufferSize(int fd, int& size) { return GetInt(fd, Consts().SOL_SOCKET_, Consts().SO_SNDBUF_, size); }
int UnixSocketApis::SetRecvBufferSize(int fd, int size) { return SetInt(fd, Consts().SOL_SOCKET_, Consts().SO_RCVBUF_, size); }
int UnixSocketApis::GetRecvBufferSize(int fd, int& size) { return GetInt(fd, Consts().SOL_SOCKET_, Consts().SO_RCVBUF_, size); }

int UnixSocketApis::SetReuseAddr(int fd, bool on) { return SetInt(fd, Consts().SOL_SOCKET_, Consts().SO_REUSEADDR_, on); }
int UnixSocketApis::GetReuseAddr(int fd, bool& on) { return GetBool(fd, Consts().SOL_SOCKET_, Consts().SO_REUSEADDR_, on); }

int UnixSocketApis::SetNoDelay(int fd, bool on) { return SetInt(fd, Consts().SOL_TCP_, Consts().TCP_NODELAY_, on); }
int UnixSocketApis::GetNoDelay(int fd, bool& on) { return GetBool(fd, Consts().SOL_TCP_, Consts().TCP_NODELAY_, on); }

// Enabled with 0 seconds, closing a TCP socket discards unsent data and resets the connection;
// with a positive number a blocking close waits up to that long for the data to go out.
int UnixSocketApis::SetLinger(int fd, bool enabled, int seconds)
{
    const Linger l{enabled ? 1 : 0, seconds};
    return Libc::setsockopt(fd, Consts().SOL_SOCKET_, Consts().SO_LINGER_, &l, sizeof l);
}

int UnixSocketApis::GetLinger(int fd, Linger& linger)
{
    Linger l;
    int len = sizeof l;
    const int r = Libc::getsockopt(fd, Consts().SOL_SOCKET_, Consts().SO_LINGER_, &l, len);
    if (r == 0)
        linger = l;
    return r;
}

// TCP_CORK takes an 8-byte buffer here; the kernel reads and writes the int
// at its start, which is the low half on this little-endian platform.
int UnixSocketApis::SetCork(int fd, bool on)
{
    if (!Consts().IsLinux)
        return -1;
    const int64_t v = on ? 1 : 0;
    return Libc::setsockopt(fd, Consts().IPPROTO_TCP_, Consts().TCP_CORK_, &v, sizeof v);
}

int UnixSocketApis::GetCork(int fd, bool& on)
{
    if (!Consts().IsLinux)
        return -1;
    // Must start at zero: the kernel fills just the low four bytes, and leftovers in the upper
    // half would make the test below report a cork that is not set.
    int64_t v = 0;
    int len = sizeof v;
    const int r = Libc::getsockopt(fd, Consts().IPPROTO_TCP_, Consts().TCP_CORK_, &v, len);
    if (r == 0)
        on = v != 0;
    return r;
}

int UnixSocketApis::SetBlock(int fd, bool block)
{
    const int flags = GetFlags(fd);
    if (flags == -1)
        return -1;
    // Changes one bit and keeps the other status flags, as F_SETFL replaces the whole set: with
    // O_NONBLOCK at 0x800, flags 0x802 become 0x2 for a blocking socket.
    const int wanted = block ? (flags & ~Consts().O_NONBLOCK_) : (flags | Consts().O_NONBLOCK_);
    int r;
    while ((r = Libc::Fcntl(fd, FcntlCommand::SetFl, wanted)) == -1 && Libc::LastErrno() == EINTR) {
    }
    return r;
}

// A failed flag read also gives false, so false alone does not prove that the socket is
// non-blocking.
bool UnixSocketApis::GetBlock(int fd)
{
    const int flags = GetFlags(fd);
    return flags != -1 && (flags & Consts().O_NONBLOCK_) == 0;
}

// Raises the value but does not lower it: with 7 in force, a request for 5 returns 7 and sets
// nothing. After a change the value is read back, because the kernel rounds the seconds to its
// retransmission steps and may keep more than was asked.
int UnixSocketApis::SetTcpDeferAcceptValue(int fd, int sec)
{
    if (!Consts().IsLinux)
        return 0;
    int current = 0;
    if (GetInt(fd, Consts().SOL_TCP_, Consts().TCP_DEFER_ACCEPT_, current) != 0)
        return -1;
    if (current >= sec)
        return current;
    if (SetInt(fd, Consts().SOL_TCP_, Consts().TCP_DEFER_ACCEPT_, sec) != 0)
        return -1;
    return GetTcpDeferAcceptValue(fd);
}

int UnixSocketApis::GetTcpDeferAcceptValue(int fd)
{
    if (!Consts().IsLinux)
        return 0;
    int v = 0;
    return GetInt(fd, Consts().SOL_TCP_, Consts().TCP_DEFER_ACCEPT_, v) == 0 ? v : -1;
}

}  // namespace QelCommon
