// Passing an open descriptor to another process over a unix socket
// (SCM_RIGHTS), together with a few data bytes.
#pragma once

#include <cstddef>
#include <span>

namespace QelCommon {

class FileHandleTransmission {
public:
    // sendmsg's result; -1 after 50 failed tries or on a hard error.
    static int SendFd(int sock, int fdSend, const void* data, std::size_t size) noexcept;
    static int SendFd(int sock, int fd, std::span<const std::byte> data) noexcept
    {
        return SendFd(sock, fd, data.data(), data.size());
    }
    // recvmsg's result; fdRecv is the received descriptor, or 0 when the
    // message carried none (or on failure).
    static int RecvFd(int sock, int& fdRecv, void* data, std::size_t size) noexcept;
    static int RecvFd(int sock, int& fd, std::span<std::byte> data) noexcept
    {
        return RecvFd(sock, fd, data.data(), data.size());
    }
};

}  // namespace QelCommon
