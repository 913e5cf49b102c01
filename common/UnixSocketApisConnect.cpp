// Connects: non-blocking TCP with a time-out, unix stream, unix datagram
// bind, socket pairs.
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/SyscallPoll.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <stdexcept>
#include <tuple>

namespace QelCommon {

namespace {

// Linux option numbers at level SOL_IP (0); not in the constant table.
constexpr int kSolIp = 0;
constexpr int kIpTransparent = 19;
constexpr int kIpFreebind = 15;
constexpr int kMaxConnectPolls = 20;
// connect fails with EAGAIN while no local port is free; the shortage may
// last, so the retries are counted.
constexpr int kMaxConnectRetries = 100;

// socket() with close-on-exec; a result of 0-2 counts as failure.
UniqueFd NewSocket(int family, int type)
{
    UniqueFd fd(Libc::socket(family, type | SOCK_CLOEXEC, 0));
    if (fd.Get() <= 2)
        fd.Reset();
    return fd;
}

bool SetNonBlocking(int fd)
{
    int flags;
    while ((flags = Libc::Fcntl(fd, FcntlCommand::GetFl)) == -1 && Libc::LastErrno() == EINTR) {
    }
    if (flags == -1)
        return false;
    int r;
    while ((r = Libc::Fcntl(fd, FcntlCommand::SetFl, flags | UnixSocketApis::Consts().O_NONBLOCK_)) == -1 &&
           Libc::LastErrno() == EINTR) {
    }
    return r != -1;
}

// Binds the source address of an IPv4 connect; false when it cannot be bound.
bool BindSource(int fd, const std::string& bindIp, int bindPort)
{
    const auto& k = UnixSocketApis::Consts();
    ::in_addr source{};
    if (::inet_pton(AF_INET, bindIp.c_str(), &source) != 1 || bindPort < 0 || bindPort > 65535)
        return false;
    const int one = 1;
    // Either option lets a non-local source address be bound; a plain local
    // address needs neither, so their failure alone does not stop the bind.
    if (Libc::setsockopt(fd, kSolIp, kIpTransparent, &one, sizeof one) != 0)
        Libc::setsockopt(fd, kSolIp, kIpFreebind, &one, sizeof one);
    Libc::setsockopt(fd, k.SOL_SOCKET_, k.SO_REUSEADDR_, &one, sizeof one);
    const auto addr = UnixSocketApis::CreateSockaddr_In(source.s_addr, static_cast<uint16_t>(bindPort));
    return Libc::bind(fd, reinterpret_cast<const ::sockaddr*>(addr.data()), static_cast<unsigned>(addr.size())) == 0;
}

// The path of a unix address for messages: '@' for an abstract name.
std::string UnixPathText(std::span<const uint8_t> addr)
{
    if (addr.size() <= 2)
        return {};
    std::string path(reinterpret_cast<const char*>(addr.data() + 2), addr.size() - 2);
    if (path[0] == '\0')
        path[0] = '@';
    else
        path.erase(std::min(path.find('\0'), path.size()));
    return path;
}

int WaitConnected(UniqueFd& fd, int timeOutMsc)
{
    const auto& k = UnixSocketApis::Consts();
    long remaining = std::max(timeOutMsc, 0);
    for (int polls = 1;; ++polls) {
        const long start = QelFuncs::NowTimeTicks();
        SyscallPoll::Pollfd p{fd.Get(), POLLOUT, 0};
        const int r = SyscallPoll::Poll({&p, 1}, static_cast<int>(remaining));
        if (r == 0)
            return 0;
        if (r > 0) {
            int soError = -1;
            int len = sizeof soError;
            if ((p.revents & POLLOUT) && Libc::getsockopt(fd.Get(), k.SOL_SOCKET_, k.SO_ERROR_, &soError, len) == 0 &&
                soError == 0)
                return fd.Release();
            return -1;
        }
        const int err = Libc::LastErrno();
        if (err != EINTR && err != EAGAIN)
            return -1;
        remaining -= QelFuncs::NowTimeTicks() - start;
        if (remaining <= 5 || polls >= kMaxConnectPolls)
            return 0;
        Libc::Sched_Yield();
    }
}

}  // namespace

int UnixSocketApis::TcpConnect_Nonblock(const std::string& ip, int port, int timeOutMsc, const std::string& bind_ip,
                                        int bind_port, bool bind_ipv6)
{
    const Constants& k = Consts();
    if (port < 0 || port > 65535)
        return -1;
    std::vector<uint8_t> addr;
    int family = -1;
    if (ip == "127.0.0.1") {
        addr = CreateSockaddr_In(htonl_(0x7F000001u), static_cast<uint16_t>(port));
        family = k.AF_INET_;
    } else {
        std::tie(addr, family) = CreateSocketAddr(ip, static_cast<uint16_t>(port));
    }
    if (family < 1 || addr.empty())
        return -1;

    UniqueFd fd = NewSocket(family, k.SOCK_STREAM_);
    if (!fd || !SetNonBlocking(fd.Get()))
        return -1;
    if (!bind_ip.empty() && !bind_ipv6 && !BindSource(fd.Get(), bind_ip, bind_port))
        return -1;

    const auto* sa = reinterpret_cast<const ::sockaddr*>(addr.data());
    for (int tries = 0;; ++tries) {
        if (Libc::connect(fd.Get(), sa, static_cast<unsigned>(addr.size())) == 0)
            return fd.Release();
        const int err = Libc::LastErrno();
        if (err == EISCONN)
            return fd.Release();
        if (err == EINPROGRESS || err == EALREADY)
            return WaitConnected(fd, timeOutMsc);
        if ((err != EINTR && err != EAGAIN) || tries >= kMaxConnectRetries)
            return -1;
        Libc::Sched_Yield();
    }
}

int UnixSocketApis::ConnectStreamUnixSocket(std::span<const uint8_t> addr, long sendTimeoutMs)
{
    return ConnectUnix(addr, false, sendTimeoutMs);
}

int UnixSocketApis::ConnectStreamUnixSocket_Nonblock(std::span<const uint8_t> addr)
{
    return ConnectUnix(addr, true, 0);
}

int UnixSocketApis::ConnectUnix(std::span<const uint8_t> addr, bool nonBlocking, long sendTimeoutMs)
{
    UniqueFd fd = NewSocket(Consts().AF_UNIX_, Consts().SOCK_STREAM_ | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (!fd)
        throw std::runtime_error("Error to create unix socket file descriptor.");
    if (sendTimeoutMs > 0)
        SetSendTimeout(fd.Get(), sendTimeoutMs);
    int err;
    for (;;) {
        if (Libc::connect(fd.Get(), reinterpret_cast<const ::sockaddr*>(addr.data()),
                          static_cast<unsigned>(addr.size())) == 0 ||
            (err = Libc::LastErrno()) == EISCONN) {
            if (sendTimeoutMs > 0)
                SetSendTimeout(fd.Get(), 0);
            return fd.Release();
        }
        if (err != EINTR)
            break;
    }
    fd.Reset();
    throw std::runtime_error("Can't connection unix domain socket. errno:" + std::to_string(err) +
                             ", Path:" + UnixPathText(addr));
}

int UnixSocketApis::CreateAndBindLocalDgramSocket(std::string_view bindPath)
{
    UniqueFd fd = NewSocket(Consts().AF_UNIX_, Consts().SOCK_DGRAM_);
    if (!fd)
        throw std::runtime_error("Error to create unix datagram socket. errno:" + std::to_string(Libc::LastErrno()) +
                                 ", Path:" + std::string(bindPath));
    const auto addr = CreateSockaddr_un(bindPath);
    if (Libc::bind(fd.Get(), reinterpret_cast<const ::sockaddr*>(addr.data()), static_cast<unsigned>(addr.size())) !=
        0) {
        const int err = Libc::LastErrno();
        fd.Reset();
        throw std::runtime_error("Can't bind unix domain socket. errno:" + std::to_string(err) +
                                 ", Path:" + std::string(bindPath));
    }
    return fd.Release();
}

bool UnixSocketApis::SocketPair(int& fd1, int& fd2)
{
    // No close-on-exec: the ends are handed to child processes across exec.
    int sv[2] = {-1, -1};
    if (Libc::socketpair(Consts().AF_UNIX_, Consts().SOCK_STREAM_, 0, sv) != 0) {
        fd1 = fd2 = -1;
        return false;
    }
    fd1 = sv[0];
    fd2 = sv[1];
    return true;
}

}  // namespace QelCommon
