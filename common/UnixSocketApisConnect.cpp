// Connects: non-blocking TCP with a time-out, unix stream, unix datagram
// bind, socket pairs.
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/SyscallPoll.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <cerrno>
#include <stdexcept>
#include <system_error>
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

// An IPv4 or IPv6 literal as a socket address; never a name look-up.
std::pair<std::vector<uint8_t>, int> NumericSocketAddr(const std::string& ip, uint16_t port)
{
    const auto& k = UnixSocketApis::Consts();
    ::in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1)
        return {UnixSocketApis::CreateSockaddr_In(v4.s_addr, port), k.AF_INET_};
    ::in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1)
        return {{}, -1};
    ::sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = UnixSocketApis::htons_(port);
    sa.sin6_addr = v6;
    std::vector<uint8_t> bytes(sizeof sa);
    std::memcpy(bytes.data(), &sa, sizeof sa);
    return {std::move(bytes), k.AF_INET6_};
}

// A non-blocking connect reports EINPROGRESS even when its hand-shake has
// already ended by the time it returns (a loopback target answers inside
// the call): a peer address proves it, and saves the caller a wait for
// write-readiness, its registration and the SO_ERROR read. A refused
// connect has no peer either and goes the usual way, which reports it.
bool HandShakeDone(int fd) noexcept
{
    ::sockaddr_storage peer{};
    int size = sizeof peer;
    return Libc::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), size) == 0;
}

// The socket, its source address and the connect's start; the descriptor
// is left in fd unless the result is Failed.
UnixSocketApis::ConnectStart StartConnect(std::span<const uint8_t> addr, int family, UniqueFd& fd,
                                                          int& error, const std::string& bind_ip, int bind_port,
                                                          bool bind_ipv6)
{
    error = 0;
    // Non-blocking from its creation: no fcntl round trip.
    fd = NewSocket(family, UnixSocketApis::Consts().SOCK_STREAM_ | SOCK_NONBLOCK);
    if (!fd) {
        error = Libc::LastErrno() != 0 ? Libc::LastErrno() : EMFILE;
        fd.Reset();
        return UnixSocketApis::ConnectStart::Failed;
    }
    if (!bind_ip.empty() && !bind_ipv6 && !BindSource(fd.Get(), bind_ip, bind_port)) {
        error = Libc::LastErrno() != 0 ? Libc::LastErrno() : EADDRNOTAVAIL;
        fd.Reset();
        return UnixSocketApis::ConnectStart::Failed;
    }
    const auto* sa = reinterpret_cast<const ::sockaddr*>(addr.data());
    for (int tries = 0;; ++tries) {
        if (Libc::connect(fd.Get(), sa, static_cast<unsigned>(addr.size())) == 0)
            return UnixSocketApis::ConnectStart::Connected;
        const int err = Libc::LastErrno();
        if (err == EISCONN)
            return UnixSocketApis::ConnectStart::Connected;
        if (err == EINPROGRESS || err == EALREADY)
            return HandShakeDone(fd.Get()) ? UnixSocketApis::ConnectStart::Connected
                                           : UnixSocketApis::ConnectStart::InProgress;
        if ((err != EINTR && err != EAGAIN) || tries >= kMaxConnectRetries) {
            error = err;
            fd.Reset();
            return UnixSocketApis::ConnectStart::Failed;
        }
        Libc::Sched_Yield();
    }
}

}  // namespace

int UnixSocketApis::TcpConnect_Nonblock(const std::string& ip, int port, int timeOutMsc, const std::string& bind_ip,
                                        int bind_port, bool bind_ipv6)
{
    const Constants& k = Consts();
    errno = EINVAL;  // until the socket call says otherwise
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
    UniqueFd fd;
    int error = 0;
    switch (StartConnect(addr, family, fd, error, bind_ip, bind_port, bind_ipv6)) {
    case ConnectStart::Connected:
        return fd.Release();
    case ConnectStart::InProgress:
        return WaitConnected(fd, timeOutMsc);
    case ConnectStart::Failed:
        errno = error;
        break;
    }
    return -1;
}

UnixSocketApis::ConnectStart UnixSocketApis::TcpConnectStart(const std::string& ip, int port, int& fd, int& error,
                                                             const std::string& bind_ip, int bind_port,
                                                             bool bind_ipv6)
{
    fd = -1;
    error = EINVAL;
    if (port < 0 || port > 65535)
        return ConnectStart::Failed;
    const auto [addr, family] = NumericSocketAddr(ip, static_cast<uint16_t>(port));
    if (family < 1 || addr.empty())
        return ConnectStart::Failed;
    UniqueFd owned;
    const ConnectStart result = StartConnect(addr, family, owned, error, bind_ip, bind_port, bind_ipv6);
    if (result != ConnectStart::Failed)
        fd = owned.Release();
    return result;
}

int UnixSocketApis::ConnectResult(int fd)
{
    int soError = 0;
    int len = sizeof soError;
    if (Libc::getsockopt(fd, Consts().SOL_SOCKET_, Consts().SO_ERROR_, &soError, len) != 0)
        return Libc::LastErrno() != 0 ? Libc::LastErrno() : EBADF;
    return soError;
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
    if (!fd) {
        // The caller tells its own shortage of descriptors from a peer
        // that fails by the errno.
        const int error = Libc::LastErrno() != 0 ? Libc::LastErrno() : EMFILE;
        throw std::system_error(error, std::generic_category(),
                                "Error to create unix socket file descriptor. errno:" + std::to_string(error));
    }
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
