/*
 * Wraps fcntl, socket options, poll and send for the engine, reporting failure as -1 or false. The
 * functions build on one another: SetBlockRetry repeats SetBlock, SetTcpDeferAcceptValue reads
 * before and after it writes, and SendBytes_Block alternates send with WaitForWrite.
 */
#include "net/SocketOps.h"

#include "common/Libc.h"
#include "common/OsDefs.h"
#include "common/SyscallPoll.h"

#include <cerrno>

namespace QelNetEngine::SocketOps {

using QelCommon::Def;
using QelCommon::FcntlCommand;
using QelCommon::Libc;
using QelCommon::OsDefs;

int SetBlock(int fd, bool block) noexcept
{
    const int flags = Libc::Fcntl(fd, FcntlCommand::GetFl);
    if (flags == -1)
        return -1;
    const int nonBlock = OsDefs::Get(Def::ONonBlock);
    const int wanted = block ? (flags & ~nonBlock) : (flags | nonBlock);
    // The flags already fit, so the second fcntl call is spared.
    if (wanted == flags)
        return 0;
    return Libc::Fcntl(fd, FcntlCommand::SetFl, wanted) == -1 ? -1 : 0;
}

int SetBlockRetry(int fd, bool block) noexcept
{
    for (;;) {
        if (SetBlock(fd, block) == 0)
            return 0;
        if (Libc::LastErrno() != EINTR)
            return -1;
        Libc::Sched_Yield();
    }
}

int GetTcpDeferAcceptValue(int fd) noexcept
{
    int value = 0;
    int len = sizeof value;
    if (Libc::getsockopt(fd, OsDefs::Get(Def::SolTcp), OsDefs::Get(Def::TcpDeferAccept), &value, len) == -1)
        return -1;
    return value;
}

int SetTcpDeferAcceptValue(int fd, int sec) noexcept
{
    const int current = GetTcpDeferAcceptValue(fd);
    if (current < 0)
        return -1;
    // The value is never lowered: with 10 in force and sec 5, this returns 10 and sets nothing.
    if (current >= sec)
        return current;
    if (Libc::setsockopt(fd, OsDefs::Get(Def::SolTcp), OsDefs::Get(Def::TcpDeferAccept), &sec, sizeof sec) == -1)
        return -1;
    // Read back because the kernel may round the time, so the result can differ from sec.
    return GetTcpDeferAcceptValue(fd);
}

int SetLinger(int fd, bool enabled, int seconds) noexcept
{
    // Same layout as the system's struct linger: two ints, switch first.
    struct {
        int onoff;
        int linger;
    } value{enabled ? 1 : 0, seconds};
    return Libc::setsockopt(fd, OsDefs::Get(Def::SolSocket), OsDefs::Get(Def::SoLinger), &value, sizeof value);
}

int WaitForWrite(int fd, int timeoutMsec) noexcept
{
    QelCommon::SyscallPoll::Pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        // An interrupted poll starts again with the full time-out, so signals can lengthen the
        // wait.
        const int n = QelCommon::SyscallPoll::Poll(std::span(&entry, 1), timeoutMsec);
        if (n == -1 && Libc::LastErrno() == EINTR)
            continue;
        if (n <= 0)
            return n;
        // An error or hang-up without POLLOUT counts as failure, not as readiness.
        return (entry.revents & POLLOUT) ? 1 : -1;
    }
}

bool SendBytes_Block(int fd, std::span<const uint8_t> bytes, int timeoutMsec) noexcept
{
    const int flags = OsDefs::Get(Def::MsgDontWait) | OsDefs::Get(Def::MsgNoSignal);
    while (!bytes.empty()) {
        const ssize_t n = Libc::send(fd, bytes.data(), bytes.size(), flags);
        if (n > 0) {
            // Drops what was taken: if 600 of 1000 bytes went, the next send offers the last 400.
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        const int error = Libc::LastErrno();
        if (error == EINTR)
            continue;
        // Only a full socket is worth waiting for; a time-out (0) ends the send like an error,
        // perhaps with part of the bytes already sent.
        if (error != EAGAIN || WaitForWrite(fd, timeoutMsec) != 1)
            return false;
    }
    return true;
}

}  // namespace QelNetEngine::SocketOps
