/*
 * Sends and receives one descriptor as SCM_RIGHTS control data beside an ordinary data buffer.
 * Both directions build the same self-contained message on the stack, hand it to the socket call
 * and retry a bounded number of times on transient errors. Sending retries at once, while
 * receiving pauses between tries.
 */
#include "common/FileHandleTransmission.h"

#include "common/Libc.h"
#include "common/OsDefs.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace QelCommon {

namespace {

constexpr int kSendTries = 50;
constexpr int kRecvTries = 16;

// An errno of 0 counts as transient, so a failed call that set no error is tried again.
bool Transient(int err) noexcept { return err == 0 || err == EINTR || err == EAGAIN; }

// Control buffer for exactly one descriptor, aligned for cmsghdr.
union OneFdControl {
    char bytes[CMSG_SPACE(sizeof(int))];
    ::cmsghdr align;
};

// A message of one data buffer and room for one descriptor. It points into
// itself, so it stays where it was made.
struct OneFdMessage {
    OneFdMessage(void* data, std::size_t size) noexcept : iov{data, size}
    {
        std::memset(&control, 0, sizeof control);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
    }
    // A copy's msg would still point at the iov and control of the original.
    OneFdMessage(const OneFdMessage&) = delete;
    OneFdMessage& operator=(const OneFdMessage&) = delete;

    ::iovec iov;
    ::msghdr msg{};
    OneFdControl control;  // last: cmsghdr ends in a flexible array
};

}  // namespace

int FileHandleTransmission::SendFd(int sock, int fdSend, const void* data, std::size_t size) noexcept
{
    OneFdMessage m(const_cast<void*>(data), size);
    ::cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
    cmsg->cmsg_level = OsDefs::Get(Def::SolSocket);
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    // Copied bytewise, since CMSG_DATA need not be aligned for an int.
    std::memcpy(CMSG_DATA(cmsg), &fdSend, sizeof(int));

    const int flags = OsDefs::Get(Def::MsgNoSignal);
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        ssize_t r = Libc::sendmsg(sock, &m.msg, flags);
        if (r >= 0)
            return static_cast<int>(r);
        if (!Transient(Libc::LastErrno()))
            return -1;
    }
    return -1;
}

int FileHandleTransmission::RecvFd(int sock, int& fdRecv, void* data, std::size_t size) noexcept
{
    fdRecv = 0;
    OneFdMessage m(data, size);

    const int flags = OsDefs::Get(Def::MsgNoSignal);
    ssize_t r = -1;
    for (int attempt = 0; attempt < kRecvTries; ++attempt) {
        r = Libc::recvmsg(sock, &m.msg, flags);
        // The last try leaves here before the pause, so 16 tries sleep at most 15 times.
        if (r >= 0 || !Transient(Libc::LastErrno()) || attempt + 1 == kRecvTries)
            break;
        Libc::USleep(1000);
    }
    if (r < 0)
        return -1;
    ::cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
    // The kernel sets msg_controllen to what arrived, so CMSG_FIRSTHDR gives null when there was
    // no control data.
    if (cmsg && cmsg->cmsg_level == OsDefs::Get(Def::SolSocket) && cmsg->cmsg_type == SCM_RIGHTS &&
        cmsg->cmsg_len >= CMSG_LEN(sizeof(int)))
        std::memcpy(&fdRecv, CMSG_DATA(cmsg), sizeof(int));
    return static_cast<int>(r);
}

}  // namespace QelCommon
