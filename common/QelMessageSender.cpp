#include "common/QelMessageSender.h"

#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace QelCommon {

namespace {

std::atomic<long> g_sendTimeoutMs{QelMessageSender::kSocketTimeoutMs};

// No daemon bound to the name: as opposed to a busy daemon (EAGAIN), which
// is waited for or not, and to a refused datagram.
bool DaemonAbsent(int err) noexcept { return err == ECONNREFUSED || err == ENOENT; }

bool IsContinuationByte(char c) noexcept { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

QelMessageSender::QelMessageSender() : QelMessageSender(kDaemonAddress) {}

QelMessageSender::QelMessageSender(std::string_view daemonAddress)
    : _daemonAddress(UnixSocketApis::CreateSockaddr_un(daemonAddress))
{
    const auto& k = UnixSocketApis::Consts();
    _socket_local.Reset(Libc::socket(k.AF_UNIX_, k.SOCK_DGRAM_ | SOCK_CLOEXEC, 0));
    if (_socket_local) {
        // The send time-out bounds a blocking send's wait for room in the
        // daemon's queue.
        UnixSocketApis::SetSendTimeout(_socket_local.Get(), g_sendTimeoutMs.load(std::memory_order_relaxed));
        UnixSocketApis::SetRecvTimeout(_socket_local.Get(), kSocketTimeoutMs);
    }
}

void QelMessageSender::SetSendTimeoutMs(long ms) noexcept { g_sendTimeoutMs.store(ms, std::memory_order_relaxed); }

QelMessageSender::~QelMessageSender()
{
    if (_socket_local) {
        Libc::shutdown(_socket_local.Get(), SocketShutdown::Both);
        _socket_local.Reset();
    }
}

std::string QelMessageSender::CleanMeText(int pid)
{
    const std::string id = std::to_string(pid);
    return "CleanMe:" + id + ":" + id;
}

bool QelMessageSender::CleanMe()
{
    if (!_socket_local)
        return false;
    static const std::vector<uint8_t> address = UnixSocketApis::CreateSockaddr_un(kCleanAddress);
    const std::string text = CleanMeText(Libc::GetPid());
    const auto& k = UnixSocketApis::Consts();
    ssize_t sent;
    do {
        sent = ::sendto(_socket_local.Get(), text.data(), text.size(), k.MSG_NOSIGNAL_ | k.MSG_DONTWAIT_,
                        reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size()));
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
}

long QelMessageSender::NowTimeMsc() noexcept { return QelFuncs::NowTimeMsecUtc(); }

std::size_t QelMessageSender::Utf8PayloadLength(std::string_view text) noexcept
{
    if (text.size() <= kMaxPayload)
        return text.size();
    // text[n] is the first byte left out; when it continues a character,
    // that character starts at most three bytes earlier and is left out too.
    std::size_t n = kMaxPayload;
    while (n > kMaxPayload - 3 && IsContinuationByte(text[n]))
        --n;
    return n;
}

QelMessageSender::SendResult QelMessageSender::WriteSystemLog(std::string_view msg) { return SystemLog(msg, false); }

bool QelMessageSender::WriteSystemLogWaiting(std::string_view msg)
{
    return SystemLog(msg, true) == SendResult::Sent;
}

QelMessageSender::SendResult QelMessageSender::SystemLog(std::string_view msg, bool mayWait)
{
    if (msg.empty() || !_socket_local)
        return SendResult::NotSent;
    const std::size_t len = Utf8PayloadLength(msg);
    const uint8_t head[4] = {kSystemLog, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF)};
    return Send(head, std::span(reinterpret_cast<const uint8_t*>(msg.data()), len), mayWait);
}

bool QelMessageSender::WriteSiteLog(std::string_view webSiteName, std::span<const uint8_t> msg, uint16_t size)
{
    if (msg.empty() || size == 0 || webSiteName.empty() || !_socket_local)
        return false;
    const std::size_t len = std::min<std::size_t>(size, msg.size());
    const std::size_t nameLen = std::min(webSiteName.size(), kMaxSiteName);
    uint8_t head[4 + kMaxSiteName];
    head[0] = kSiteLog;
    head[1] = static_cast<uint8_t>(nameLen);
    head[2] = static_cast<uint8_t>(len >> 8);
    head[3] = static_cast<uint8_t>(len & 0xFF);
    std::memcpy(head + 4, webSiteName.data(), nameLen);
    return Send(std::span(head, 4 + nameLen), msg.first(len), true) == SendResult::Sent;
}

bool QelMessageSender::WriteSiteLog(std::string_view webSiteName, std::string_view msg, uint16_t size)
{
    return WriteSiteLog(webSiteName, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), size);
}

QelMessageSender::SendResult QelMessageSender::Send(std::span<const uint8_t> head, std::span<const uint8_t> payload,
                                                   bool mayWait)
{
    // Head and payload leave as one datagram, without copying them together.
    ::iovec iov[2] = {
        {const_cast<uint8_t*>(head.data()), head.size()},
        {const_cast<uint8_t*>(payload.data()), payload.size()},
    };
    ::msghdr msg{};
    msg.msg_name = _daemonAddress.data();
    msg.msg_namelen = static_cast<socklen_t>(_daemonAddress.size());
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;

    const auto& k = UnixSocketApis::Consts();
    ssize_t sent;
    if (mayWait) {
        // Without MSG_DONTWAIT the kernel waits for room in a full daemon
        // queue, up to the send time-out. A datagram socket keeps each
        // record whole, so only the waiting senders need to take turns.
        std::lock_guard<std::mutex> guard(_lock);
        sent = Libc::sendmsg(_socket_local.Get(), &msg, k.MSG_NOSIGNAL_);
        if (sent < 0 && Libc::LastErrno() == EINTR)
            sent = Libc::sendmsg(_socket_local.Get(), &msg, k.MSG_NOSIGNAL_);
    } else {
        sent = Libc::sendmsg(_socket_local.Get(), &msg, k.MSG_NOSIGNAL_ | k.MSG_DONTWAIT_);
    }
    if (sent >= 0)
        return SendResult::Sent;
    const int error = Libc::LastErrno();
    if (DaemonAbsent(error))
        return SendResult::NoDaemon;
    return error == EAGAIN || error == EWOULDBLOCK ? SendResult::Busy : SendResult::NotSent;
}

}  // namespace QelCommon
