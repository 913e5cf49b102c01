// The socket toolkit of the common library: socket constants, unix and IP
// socket addresses, connects, options, send and receive loops for
// non-blocking sockets, poll waits and sendfile. No per-socket state: every
// operation takes a descriptor.
//
// Conventions: every send and receive passes MSG_DONTWAIT | MSG_NOSIGNAL;
// EINTR is retried; descriptors 0-2 are never taken for sockets; time-outs
// are milliseconds; after a failed call Libc::LastErrno() tells why.
// Sockets created here are close-on-exec, except the socket pair, whose
// ends are meant to be inherited by child processes.
#pragma once

#include "common/Errno.h"
#include "common/QelNetAddress.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>
#include <vector>

namespace QelCommon {

class UnixSocketApis {
public:
    // The process's socket constants, copied once from the constant table.
    // The C names are macros, hence the trailing underscores.
    struct Constants {
        int AF_INET_, AF_INET6_, AF_UNIX_, AF_LOCAL_;
        int SOCK_STREAM_, SOCK_DGRAM_, PROTOCOL_;
        int IPPROTO_TCP_, SOL_TCP_, IPPROTO_UDP_, IPPROTO_IPV6_, IPV6_V6ONLY_;
        int SOL_SOCKET_, SO_SNDBUF_, SO_RCVBUF_, SO_SNDTIMEO_, SO_RCVTIMEO_, SO_LINGER_, SO_REUSEADDR_, SO_ERROR_;
        int TCP_NODELAY_, TCP_CORK_, TCP_DEFER_ACCEPT_;
        int MSG_OOB_, MSG_PEEK_, MSG_WAITALL_, MSG_DONTWAIT_, MSG_NOSIGNAL_;
        int O_NONBLOCK_;
        // MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL.
        int PeekFlags;
        // MSG_DONTWAIT | MSG_NOSIGNAL.
        int IoFlags;
        // Unix address layout: a 16-bit family and 108 path bytes (true), or
        // a length byte, a family byte and 104 path bytes.
        bool LinuxUnixLayout;
        bool IsLinux;
    };
    static const Constants& Consts();

    // The C sockaddr_in layout (16 bytes).
    struct sockaddr_in {
        int16_t sin_family = 0;
        uint16_t sin_port = 0;  // network order
        uint32_t sin_addr = 0;  // network order
        int64_t sin_zero = 0;

        sockaddr_in() noexcept = default;
        // address in network order, port in host order.
        sockaddr_in(uint32_t address, uint16_t port);
        uint16_t Port() const noexcept;
        uint32_t IpAddress() const noexcept { return sin_addr; }
    };
    // The C linger.
    struct Linger {
        int32_t _onoff = 0;
        int32_t _linger = 0;  // seconds
    };
    using iovec = ::iovec;
    using msghdr = ::msghdr;
    using AddrInfo = ::addrinfo;

    // ---- addresses and lookup ----

    // A unix socket address; a leading '@' makes an abstract name (the
    // address is then exactly as long as the name). Throws
    // std::runtime_error("Unix Domain Socket Path Too Long.") for a path of
    // 107 bytes or more (103 with the other layout), std::out_of_range for
    // an empty path.
    static std::vector<uint8_t> CreateSockaddr_un(std::string_view path);
    // 16-byte IPv4 address; naddr already in network order.
    static std::vector<uint8_t> CreateSockaddr_In(uint32_t naddr, uint16_t port);
    // GetIpAddrByName(host), then the form above (0.0.0.0 when the host
    // does not resolve).
    static std::vector<uint8_t> CreateSockaddr_In(const std::string& host, uint16_t port);
    // The first IPv4 (16-byte) or IPv6 (28-byte) stream address of host,
    // port set; (empty, -1) when there is none.
    static std::pair<std::vector<uint8_t>, int> CreateSocketAddr(const std::string& host, uint16_t port);
    // IPv4 only: a dotted address as it is, else the first IPv4 stream
    // answer of getaddrinfo; the empty address when it does not resolve.
    static QelNetAddress GetIpAddrByName(const std::string& name);
    static constexpr int SizeOf_sockaddr_in() noexcept { return 16; }
    static int SizeOf_sockaddr_un();
    // Decides the unix address layout by binding a probe address.
    static bool CheckAddressUnType();

    static constexpr uint32_t htonl_(uint32_t v) noexcept { return __builtin_bswap32(v); }
    static constexpr uint32_t ntohl_(uint32_t v) noexcept { return __builtin_bswap32(v); }
    static constexpr uint16_t htons_(uint16_t v) noexcept { return __builtin_bswap16(v); }
    static constexpr uint16_t ntohs_(uint16_t v) noexcept { return __builtin_bswap16(v); }

    // ---- connections ----

    // True for the errors of a socket that cannot be made because this
    // process or the system has no descriptor left.
    static bool OutOfDescriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

    // A connected non-blocking TCP descriptor; 0 on time-out; -1 on any
    // failure (no address, no socket, refused, error, a requested source
    // bind that fails), with errno set to the failure's error. The source address (bind_ip, bind_port) is bound
    // only for IPv4 (bind_ipv6 false).
    static int TcpConnect_Nonblock(const std::string& ip, int port, int timeOutMsc, const std::string& bind_ip = {},
                                   int bind_port = 0, bool bind_ipv6 = false);
    // The first half of a non-blocking TCP connect, which never waits: a
    // non-blocking socket, its source address bound (as above) and the
    // connect started. ip must be a numeric address (no name look-up is
    // made). fd receives the descriptor unless the result is Failed; error
    // receives the errno of a failure.
    enum class ConnectStart { Connected, InProgress, Failed };
    static ConnectStart TcpConnectStart(const std::string& ip, int port, int& fd, int& error,
                                        const std::string& bind_ip = {}, int bind_port = 0, bool bind_ipv6 = false);
    // The end of a connect whose start was InProgress: 0 connected, else
    // its error (SO_ERROR, or the getsockopt failure).
    static int ConnectResult(int fd);
    // A connected unix stream descriptor; throws std::runtime_error, or
    // std::system_error carrying the errno when no socket can be made. A
    // sendTimeoutMs above 0 bounds the wait of a connect to a listener
    // whose backlog is full (SO_SNDTIMEO during the connect).
    static int ConnectStreamUnixSocket(std::span<const uint8_t> addr, long sendTimeoutMs = 0);
    // The same without ever waiting: a connected non-blocking descriptor,
    // or std::runtime_error. A listener whose backlog is full (EAGAIN)
    // fails like one that refuses.
    static int ConnectStreamUnixSocket_Nonblock(std::span<const uint8_t> addr);
    // A unix datagram descriptor bound to bindPath; throws std::runtime_error.
    static int CreateAndBindLocalDgramSocket(std::string_view bindPath);
    // A connected pair of unix stream sockets, inheritable by children.
    static bool SocketPair(int& fd1, int& fd2);

    // ---- options: the C call's result, -1 on failure ----

    static int SetSendTimeout(int fd, long ms);
    static int GetSendTimeout(int fd, long& ms);
    static int SetRecvTimeout(int fd, long ms);
    static int GetRecvTimeout(int fd, long& ms);
    static int SetSendBufferSize(int fd, int size);
    static int GetSendBufferSize(int fd, int& size);
    static int SetRecvBufferSize(int fd, int size);
    static int GetRecvBufferSize(int fd, int& size);
    static int SetReuseAddr(int fd, bool on);
    static int GetReuseAddr(int fd, bool& on);
    static int SetNoDelay(int fd, bool on);
    static int GetNoDelay(int fd, bool& on);
    static int SetLinger(int fd, bool enabled, int seconds);
    static int GetLinger(int fd, Linger& linger);
    static int SetCork(int fd, bool on);
    static int GetCork(int fd, bool& on);
    static int SetBlock(int fd, bool block);
    static bool GetBlock(int fd);
    // Raises TCP_DEFER_ACCEPT to sec; the value in force (the kernel may
    // round it), or -1.
    static int SetTcpDeferAcceptValue(int fd, int sec);
    static int GetTcpDeferAcceptValue(int fd);

    // ---- data transfer and waits ----

    // true when every byte went out; tm_out_ms bounds each wait for room.
    static bool SendBytes_Block(int fd, const uint8_t* buffer, int size, int tm_out_ms);
    static bool SendBytes_Block(int fd, std::span<const uint8_t> buffer, int tm_out_ms);
    // Bytes read (> 0), or -1 with lastError: 0 = nothing to read now,
    // EREMOTE = the peer closed, else the error.
    static int RecvBytes_NoBlock(int fd, uint8_t* lpBuffer, int offset, int size, Errno& lastError);
    static int RecvBytes_NoBlock(int fd, std::span<uint8_t> buffer, int offset, int size, Errno& lastError);
    // Bytes sent before the socket filled up, or -1. std::invalid_argument
    // for no buffer or size < 1.
    static int64_t SendBytes_NoBlock(int fd, const uint8_t* buffer, int64_t size);
    static int64_t SendBytes_NoBlock(int fd, std::span<const uint8_t> buffer, int64_t offset, int64_t size);
    // Vectored send of buffer1[offset1, +length1) then buffer2[offset2,
    // +length2); offsets and lengths advance by what was written. Bytes
    // written, or -1 (also when both lengths are 0).
    static int64_t SendBytes_writev(int fd, std::span<const uint8_t> buffer1, int64_t& offset1, int64_t& length1,
                                    std::span<const uint8_t> buffer2, int64_t& offset2, int64_t& length2);
    // 1 ready, 0 time-out, -1 error or hang-up.
    static int WaitForWrite(int fd, int tmout_msec);
    static int WaitForRead(int fd, int tmout_msec);
    // One byte can be peeked.
    static bool SocketReadable(int fd);
    // A zero-length send succeeds or would block.
    static bool SocketAvailable(int fd);
    // Bytes sent (offset advanced), 0 when nothing could be sent now, -1 on
    // error; at end of file -1 with ENODATA.
    static int64_t SendFile(int out_fd, int in_fd, int64_t& offset, int64_t count);
    // Fallback: pread up to 128 KiB at offset and send what fits now. -1 on
    // a read of nothing (end of file, ENODATA) or a send error.
    static int64_t SendFileByPread(int sock, int fd, int64_t& offset, int64_t count);

    // ---- own bindings (errno saved like every Libc binding) ----

    static ssize_t SendFile_linux(int out_fd, int in_fd, int64_t* offset, std::size_t count) noexcept;
    static ssize_t Writev(int fd, const iovec* iov, int iovcnt) noexcept;
    static ssize_t sendmsg(int fd, const msghdr* msg, int flags) noexcept;
    static ssize_t recvmsg(int fd, msghdr* msg, int flags) noexcept;

private:
    static int ConnectUnix(std::span<const uint8_t> addr, bool nonBlocking, long sendTimeoutMs);
};

}  // namespace QelCommon
