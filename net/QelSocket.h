// QelSocket: one connected, non-blocking stream descriptor (TCP or unix),
// an optional TLS session and both addresses, with asynchronous receive,
// send and send-file operations (time-outs in whole seconds). One read and
// one write may be in flight at a time.
//
// Always held by shared_ptr (CreateSocket): every operation in flight keeps
// the connection alive through its own reference.
//
// Completions run exactly once:
//   - inline, inside the call, when the result is known at once (closed or
//     disconnected connection, a second read, nothing to send, the write
//     flag not obtained within 1.25 s, a file that cannot be opened, and a
//     TLS write whose chunks all went out at once);
//   - otherwise on the thread that finishes the operation, as
//     QelSocketReader.h and QelSocketWriter.h list.
// Buffers: the caller keeps a receive buffer and the bytes of a send alive
// and unchanged until the completion has run (the completion usually
// captures their owner). A file handed to SendFileAsync belongs to the
// operation and is closed on every path.
//
// The descriptor is never closed here directly: the close path hands it to
// the deferred closer (or to a lingering close) once, unless its number
// meanwhile carries another TCP connection.
#pragma once

#include "common/Completion.h"
#include "common/QelNetAddress.h"
#include "common/SslUnit.h"
#include "common/UniqueFd.h"
#include "net/QelSocketConnCounter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace QelNetEngine::Sockets {

// The blocking socket made from a connection: disposing the connection
// closes it. The blocking socket derives from this.
class BlockSocketLink {
public:
    virtual ~BlockSocketLink() = default;
    virtual void Close() = 0;
};

class QelSocket : public std::enable_shared_from_this<QelSocket> {
public:
    // Bytes read (> 0), 0 on time-out or a cancelled wait, -1 on error,
    // peer close, not connected or a read already in flight.
    using RecvDone = QelCommon::Completion<void(int)>;
    // true when every byte was sent.
    using SendDone = QelCommon::Completion<void(bool)>;

    // Addresses with Family 0 are read from the descriptor. Throws
    // std::runtime_error when that fails (the descriptor stays with the
    // caller). Use CreateSocket.
    QelSocket(int sckfd, std::unique_ptr<QelCommon::SslUnit> ssl, QelCommon::QelNetAddress l_addr,
              QelCommon::QelNetAddress r_addr);
    ~QelSocket();
    QelSocket(const QelSocket&) = delete;
    QelSocket& operator=(const QelSocket&) = delete;

    // Throws std::runtime_error for sckfd < 1.
    static std::shared_ptr<QelSocket> CreateSocket(int sckfd, std::unique_ptr<QelCommon::SslUnit> ssl,
                                                   QelCommon::QelNetAddress localAddr,
                                                   QelCommon::QelNetAddress remoteAddr);
    static std::shared_ptr<QelSocket> CreateSocket(int sckfd, QelCommon::QelNetAddress localAddr,
                                                   QelCommon::QelNetAddress remoteAddr);

    // ---- asynchronous operations ----
    void RecvAsync(std::span<uint8_t> buffer, uint32_t timeout_sec, RecvDone done);
    void SendAsync(std::span<const uint8_t> part1, std::span<const uint8_t> part2, uint32_t tmout_sec,
                   SendDone done);
    void SendAsync(std::span<const uint8_t> buffer, uint32_t tmout_sec, SendDone done)
    {
        SendAsync(buffer, {}, tmout_sec, std::move(done));
    }
    // The header, then length bytes of file from offset. A file that ends
    // before the range does gives false.
    void SendFileAsync(std::span<const uint8_t> header, QelCommon::UniqueFd file, int64_t offset, int64_t length,
                       uint32_t tmout_sec, SendDone done);
    // The same with a file shared with its owner (a descriptor cache): the
    // operation keeps it open until it ends and never closes it while
    // another reference lives. Sends use explicit offsets, so several
    // sends may share one descriptor.
    void SendFileAsync(std::span<const uint8_t> header, std::shared_ptr<const QelCommon::UniqueFd> file,
                       int64_t offset, int64_t length, uint32_t tmout_sec, SendDone done);
    // The same after opening filename read-only; false when it cannot be.
    void SendFileAsync(std::span<const uint8_t> header, const std::string& filename, int64_t offset,
                       int64_t length, uint32_t tmout_sec, SendDone done);

    // ---- blocking sends on the caller's thread (plain connections) ----
    // tmout_sec bounds each wait for room; below 3 means 30.
    // Throw std::logic_error on a TLS connection and std::runtime_error
    // when a write is in flight. A failure marks the connection
    // disconnected.
    bool TcpBlockSend(std::span<const uint8_t> part1, std::span<const uint8_t> part2, uint32_t tmout_sec);
    bool TcpBlockSendFile(std::span<const uint8_t> header, const std::string& file, int64_t file_offset,
                          int64_t file_size, uint32_t tmout_sec);

    // Cancels the descriptor's engine waits: a pending read completes with 0.
    void CancelEventListen();
    // Any number of times, from any thread; never throws. A TLS connection
    // sends its close_notify first (not while a write is in flight, and
    // never after a TLS error).
    void Close() noexcept;
    // Close for a TCP connection whose exchange is over both ways (nothing
    // more expected), or that must end visibly broken: it is reset instead
    // of half-closed, so no TIME_WAIT stays on this side and the peer never
    // sees an orderly end (no TLS close_notify either). Bytes still unsent
    // are dropped. A unix socket closes as Close does.
    void CloseAbortive() noexcept;
    // Marks the connection disconnected; the previous flag (1 or 0).
    int SetDisconnectState() noexcept { return _connected.exchange(0); }
    // Close, then the blocking socket made from this connection; once.
    void Dispose() noexcept;
    // Set while the peer may still be sending bytes nobody will read (a
    // request body not read whole): the close then lingers without
    // blocking (LingeringClose) so the peer still reads what was sent.
    void LingerOnClose(bool value) noexcept { _lingerOnClose.store(value, std::memory_order_relaxed); }
    bool LingersOnClose() const noexcept { return _lingerOnClose.load(std::memory_order_relaxed); }

    // ---- state ----
    bool IsConnected() const noexcept { return _connected.load() == 1; }
    int SocketHandle() const noexcept { return _socket_handle.load(); }
    // Valid for the object's life; released (calls then fail) on close.
    QelCommon::SslUnit* Ssl() const noexcept { return _ssl.get(); }
    const QelCommon::QelNetAddress& RemoteAddrInfo() const noexcept { return _remoteAddrInfo; }
    const QelCommon::QelNetAddress& LocalAddrInfo() const noexcept { return _localAddrInfo; }
    bool IsUnixSocket() const noexcept { return _isUnixSocket; }
    bool IsSending() const noexcept { return _is_writing.load() == 1; }
    bool IsReceiving() const noexcept { return _is_reading.load() == 1; }

    // Keeps the first non-empty value. The link is dropped by Dispose, which
    // breaks the reference cycle with the blocking socket.
    std::shared_ptr<BlockSocketLink> SubBlockSocket() const;
    void SubBlockSocket(std::shared_ptr<BlockSocketLink> value);

    // ---- the in-flight flags, for the reader and the writer ----
    bool TryTakeReadFlag() noexcept;
    void ReleaseReadFlag() noexcept { _is_reading.store(0); }
    bool TryTakeWriteFlag() noexcept;
    void ReleaseWriteFlag() noexcept { _is_writing.store(0); }
    void MarkDisconnected() noexcept { _connected.store(0); }
    // The last receive returned less than asked (the socket was emptied):
    // the next read waits for readiness without a receive first, which on
    // the loops relies on no one else having read since. Whoever reads the
    // descriptor directly and may leave bytes behind clears it.
    void NoteShortRead(bool value) noexcept { _short_read.store(value, std::memory_order_relaxed); }
    bool TakeShortRead() noexcept { return _short_read.exchange(false, std::memory_order_relaxed); }
    // True for the first edge-triggered read wait of this connection only:
    // that one registers the descriptor anew.
    bool TakeFirstEdgeWait() noexcept { return !_edge_waited.exchange(true, std::memory_order_relaxed); }
    // How the last failed read ended: the peer's orderly end (a FIN or a
    // TLS close_notify) or a reset, a broken session, an error. A body
    // delimited by the close is whole only after an orderly end.
    void NotePeerEnd(bool orderly) noexcept { _peer_end_orderly.store(orderly, std::memory_order_relaxed); }
    bool PeerEndedOrderly() const noexcept { return _peer_end_orderly.load(std::memory_order_relaxed); }

private:
    void DoClose(bool abortive = false);
    // The TLS close_notify of an orderly end, sent before the FIN.
    void SendCloseNotify(int fd);

    std::atomic<int32_t> _connected{0};
    std::atomic<int32_t> _socket_handle{0};
    const std::unique_ptr<QelCommon::SslUnit> _ssl;
    std::atomic<int32_t> _is_reading{0};
    std::atomic<int32_t> _is_writing{0};
    std::atomic<bool> _short_read{false};
    std::atomic<bool> _edge_waited{false};
    std::atomic<bool> _lingerOnClose{false};
    std::atomic<bool> _peer_end_orderly{false};
    std::atomic<std::shared_ptr<BlockSocketLink>> _sub_blockSocket;
    bool _isUnixSocket = false;
    QelCommon::QelNetAddress _remoteAddrInfo;
    QelCommon::QelNetAddress _localAddrInfo;
    bool _counted = false;
    // A socket not counted as a connection (a unix one: an upstream of the
    // server) counts as a held descriptor until it is closed.
    std::optional<HeldDescriptor> _held;
    std::atomic<int32_t> _disposed{0};
};

}  // namespace QelNetEngine::Sockets
