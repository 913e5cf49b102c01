// Real peers on loopback for the socket tests: listeners on ephemeral
// ports, bounded accepts, connected TCP pairs.
#pragma once

#include "common/UniqueFd.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace LoopbackPeers {

using QelCommon::UniqueFd;

// The storage is large enough for either family. The port comes back in host byte order, ready for
// Connect; a family other than AF_INET is read as IPv6.
inline uint16_t LocalPort(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        throw std::runtime_error("getsockname");
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                         : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// Listens on ip (IPv4 text) or, with v6, on an IPv6 text; port 0 picks one.
inline UniqueFd Listen(const std::string& ip, bool v6 = false)
{
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error("socket");
    int rc;
    if (v6) {
        // Turning V6ONLY off lets a listener on "::" take IPv4 clients too. It has to be set
        // before bind.
        int off = 0;
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
        rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // sin_port stays zero, so bind picks a free port, which LocalPort can read back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // listen runs only after a successful bind. Its backlog lets clients finish connecting before
    // anyone calls Accept.
    if (rc != 0 || ::listen(fd.Get(), 16) != 0)
        throw std::runtime_error("bind/listen " + ip);
    return fd;
}

// Accepts one connection within 5 s.
inline UniqueFd Accept(int listenFd)
{
    pollfd p{listenFd, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; both throw here, so a missing client cannot block
    // the test in accept4.
    if (::poll(&p, 1, 5000) != 1)
        throw std::runtime_error("accept timed out");
    // Close-on-exec is asked for again because an accepted socket does not inherit it from the
    // listener.
    return UniqueFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
}

// A blocking client connected to ip:port (IPv4 or IPv6 text).
inline UniqueFd Connect(const std::string& ip, uint16_t port, bool v6 = false)
{
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0)
        throw std::runtime_error("connect " + ip);
    return fd;
}

// A connected TCP pair over 127.0.0.1.
struct TcpPair {
    UniqueFd client;
    UniqueFd server;
};

// One thread is enough: the kernel completes the connect through the backlog, and Accept then
// picks it up. The order cannot be swapped, as Accept would wait for a client that does not exist
// yet. The listener closes on return, which leaves the accepted connection open.
inline TcpPair MakeTcpPair()
{
    UniqueFd l = Listen("127.0.0.1");
    TcpPair p;
    p.client = Connect("127.0.0.1", LocalPort(l.Get()));
    p.server = Accept(l.Get());
    return p;
}

}  // namespace LoopbackPeers
