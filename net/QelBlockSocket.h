// QelBlockSocket: a blocking connection for code that serves one
// connection per thread with plain system calls. The kernel's send and
// receive time-outs (5000 ms at first) bound every call. It owns its
// descriptor and closes it exactly once, also from its destructor.
//
// Results: Read gives the byte count, 0 when the receive time-out expired
// and -1 when the peer closed or an error occurred; Write and SendFile give
// true only when every byte went out. Errors of the connection never close
// the socket: the caller decides when to Close. Operations on a closed
// socket throw QelBlockSocketIOException.
//
// A blocking socket made from a QelSocket works on a duplicate of its
// descriptor, and the two are linked: closing the blocking socket disposes
// the QelSocket, disposing the QelSocket closes the blocking socket. The
// QelSocket refers to it only weakly, so dropping the blocking socket
// without Close still closes both.
//
// One thread reads and writes a socket; Close may come from any thread.
#pragma once

#include "common/QelNetAddress.h"
#include "net/QelSocket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace QelNetEngine::Sockets {

class QelBlockSocketIOException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QelBlockSocket : public std::enable_shared_from_this<QelBlockSocket> {
    struct FromSocketTag {
        explicit FromSocketTag() = default;
    };

public:
    static constexpr int DefaultTimeoutMs = 5000;

    // No descriptor; not counted in OnlineCount.
    QelBlockSocket() noexcept;
    // Adopts an accepted descriptor (std::invalid_argument naming
    // "socketHandle" when below 1). An empty remote_addr is looked up.
    QelBlockSocket(int socketHandle, const QelCommon::QelNetAddress& remote_addr);
    // The blocking socket of a connection: the one made from it earlier,
    // else a new one over a duplicate of its descriptor. Throws
    // std::invalid_argument naming "src_socket" without a usable
    // connection, QelBlockSocketIOException when it is not connected or
    // the descriptor cannot be duplicated.
    static std::shared_ptr<QelBlockSocket> FromQelSocket(const std::shared_ptr<QelSocket>& src_socket);
    // Use FromQelSocket.
    QelBlockSocket(FromSocketTag, std::shared_ptr<QelSocket> src_socket);
    ~QelBlockSocket();
    QelBlockSocket(const QelBlockSocket&) = delete;
    QelBlockSocket& operator=(const QelBlockSocket&) = delete;

    int SocketHandle() const noexcept { return _socketHandle.load(); }
    bool IsConnected() const noexcept { return _socketHandle.load() >= 0; }
    QelCommon::QelNetAddress RemoteAddress() const { return _remoteAddress; }
    QelCommon::QelNetAddress LocalAddress() const { return _localAddress; }
    bool IsUnixSocket() const noexcept { return _isUnixSocket; }
    // Blocking sockets made with a descriptor and not yet closed.
    static int OnlineCount() noexcept;

    // Milliseconds. Setting a new value changes the socket option; a
    // closed socket throws QelBlockSocketIOException, a negative value
    // std::out_of_range.
    int WriteTimeout() const noexcept { return _writeTimeout; }
    void WriteTimeout(int ms);
    int ReadTimeout() const noexcept { return _readTimeout; }
    void ReadTimeout(int ms);

    bool Write(std::span<const uint8_t> buffer);
    bool Write(std::span<const uint8_t> buffer, int size);
    // The bytes [offset, offset + size) of buffer; std::out_of_range when
    // they are not inside it.
    bool Write(std::span<const uint8_t> buffer, int offset, int size);
    // True only when all size bytes went out; size 0 is true at once.
    bool Write(const void* buffer, int size);

    // Head bytes, then the file range [offset, offset + size).
    bool SendFile(std::span<const uint8_t> first_bytes, const std::string& filePath, size_t offset, size_t size);
    // A file range with sendfile; false when the file cannot be opened or
    // ends before the range does.
    bool SendFile(const std::string& filePath, size_t offset, size_t size);
    // Head bytes and a file range under TCP_CORK.
    bool SendFile(const void* lpBytes, int b_size, const std::string& filePath, size_t f_offset, size_t f_size);

    int Read(std::span<uint8_t> buffer);
    int Read(std::span<uint8_t> buffer, int size);
    int Read(std::span<uint8_t> buffer, int offset, int size);
    // One receive: > 0 bytes, 0 receive time-out, -1 peer closed or error.
    int Read(void* buffer, int size);

    // Sets or clears TCP_CORK; true when the option was set.
    bool Cork(bool on);

    // Closes once: half-close, close, then the connection object this
    // socket was made from is disposed.
    void Close();
    void Dispose() { Close(); }

    // Not available: a blocking socket is made from an accepted descriptor.
    [[noreturn]] static void Connect(int port);
    [[noreturn]] static void Connect(const std::string& host, int port, int timeout);

private:
    void Configure(int fd);
    int OpenFdForSend() const;
    int OpenFdForRecv() const;

    std::atomic<int> _socketHandle{-1};
    int _writeTimeout = DefaultTimeoutMs;
    int _readTimeout = DefaultTimeoutMs;
    QelCommon::QelNetAddress _remoteAddress;
    QelCommon::QelNetAddress _localAddress;
    std::atomic<std::shared_ptr<QelSocket>> _origSocket;
    bool _isUnixSocket = false;
};

}  // namespace QelNetEngine::Sockets
