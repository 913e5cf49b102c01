// Helpers of the session-state tests: a blocking client of the service's
// socket that speaks its frames.
#pragma once

#include "common/UniqueFd.h"
#include "stated/StateProtocol.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace StateTest {

inline QelCommon::UniqueFd Connect(const std::string& path)
{
    QelCommon::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return QelCommon::UniqueFd();
    const timeval limit{5, 0};  // no test waits longer for an answer
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

inline bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool RecvAll(int fd, uint8_t* at, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got <= 0)
            return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Answer {
    QelState::Status status;
    std::string value;
};

// One answer frame; absent when the service closed the connection.
inline std::optional<Answer> ReadAnswer(int fd)
{
    uint8_t head[5];
    if (!RecvAll(fd, head, sizeof head))
        return std::nullopt;
    const std::size_t length = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (length < 1)
        throw std::runtime_error("answer without a status");
    std::string value(length - 1, '\0');
    if (!RecvAll(fd, reinterpret_cast<uint8_t*>(value.data()), value.size()))
        return std::nullopt;
    return Answer{static_cast<QelState::Status>(head[4]), value};
}

inline std::vector<uint8_t> RequestBytes(QelState::Op op, const std::string& key, const std::string& value = {})
{
    std::vector<uint8_t> out;
    QelState::AppendRequest(out, op, key, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    return out;
}

// Sends one request and reads its answer.
inline std::optional<Answer> Call(int fd, QelState::Op op, const std::string& key, const std::string& value = {})
{
    if (!SendAll(fd, RequestBytes(op, key, value)))
        return std::nullopt;
    return ReadAnswer(fd);
}

// true when the service closed the connection (end of stream or reset).
inline bool ClosedByPeer(int fd)
{
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace StateTest
