// Loopback TCP sockets for tests: a listener on an ephemeral port, its
// port, and a blocking client connected to it.
#pragma once

#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

namespace TestSupport {

using QelCommon::UniqueFd;

inline uint16_t PortOf(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A listening socket on 127.0.0.1, ephemeral port; socketFlags adds e.g.
// SOCK_NONBLOCK.
inline UniqueFd LoopbackListener(int socketFlags = 0)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | socketFlags, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd.Get(), 512), 0);
    return fd;
}

// A blocking client connected to the loopback address of the family.
inline UniqueFd ConnectTo(uint16_t port, int family = AF_INET)
{
    UniqueFd fd(socket(family, SOCK_STREAM, 0));
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(port);
        rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    EXPECT_EQ(rc, 0) << "connect to port " << port;
    return fd;
}

}  // namespace TestSupport
