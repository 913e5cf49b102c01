// QelSocketStream: a QelSocket seen as a byte stream, with blocking,
// completion-based and begin/end reads and writes and bytes already read
// ahead that are served before the socket is read. It adds no protocol and never closes
// the connection, which stays with its owner.
//
// The blocking forms wait for the connection's completions, so they must
// not run on the threads that deliver them (the work-thread pool, the
// general thread pool's continuations). One user at a time, like any
// stream; the completion forms may run concurrently with nothing else of
// the same direction.
#pragma once

#include "net/QelSocket.h"
#include "net/QelSocketAsyncResult.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace QelNetEngine::Sockets {

class QelSocketStream {
public:
    static constexpr uint32_t kDefaultTimeoutSec = 30;
    static constexpr size_t kDefaultCopyBlock = 2048;

    explicit QelSocketStream(std::shared_ptr<QelSocket> sck, std::vector<uint8_t> ready = {});
    ~QelSocketStream() { Dispose(); }
    QelSocketStream(const QelSocketStream&) = delete;
    QelSocketStream& operator=(const QelSocketStream&) = delete;

    // A socket is held and connected, and no read or write has failed.
    bool CanRead() const noexcept { return CanContinue(); }
    bool CanWrite() const noexcept { return CanContinue(); }
    // A connection has no position: it cannot seek, and its length and
    // position raise std::logic_error.
    static constexpr bool CanSeek() noexcept { return false; }
    static constexpr bool CanTimeout() noexcept { return true; }
    [[noreturn]] int64_t Length() const;
    [[noreturn]] int64_t Position() const;
    [[noreturn]] void Position(int64_t value);
    [[noreturn]] void SetLength(int64_t value);
    enum class SeekOrigin { Begin, Current, End };
    [[noreturn]] int64_t Seek(int64_t offset, SeekOrigin origin);

    // Milliseconds. Setting works only while the stream can go on; the
    // value is kept in whole seconds, and below one second means 30 s.
    int ReadTimeout() const noexcept { return static_cast<int>(_read_timeout_sec * 1000); }
    int WriteTimeout() const noexcept { return static_cast<int>(_write_timeout_sec * 1000); }
    void ReadTimeout(int msec) noexcept;
    void WriteTimeout(int msec) noexcept;

    // Read-ahead bytes first, else one receive: bytes, 0 on time-out, -1 on
    // error or peer close. Blocks.
    int Read(std::span<uint8_t> buffer);
    // One byte, or -1 when nothing was read.
    int ReadByte();
    // The same as a completion: inline for read-ahead bytes and refusals,
    // otherwise where QelSocket::RecvAsync completes. The buffer stays
    // alive until then.
    void ReadAsync(std::span<uint8_t> buffer, QelSocket::RecvDone done);

    // The begin/end form of a read. Completes at once with -1 when the
    // stream cannot go on, with their count when read-ahead bytes remain,
    // else when one receive completes. The buffer stays alive until then.
    std::shared_ptr<QelSocketAsyncResult> BeginRead(std::span<uint8_t> buffer, AsyncCallback callback = nullptr,
                                                    std::any state = {});
    // Waits for the read when it has not completed; a failed read breaks
    // the stream. The bytes read (0 on time-out, -1 on error or peer
    // close). std::invalid_argument for a result not made by this kind of
    // stream, std::runtime_error for one without its wait handle.
    int EndRead(const std::shared_ptr<AsyncResult>& result);

    // Every byte, or std::runtime_error (the stream is then broken). Blocks.
    void Write(std::span<const uint8_t> buffer);
    void WriteByte(uint8_t value) { Write(std::span<const uint8_t>(&value, 1)); }
    // true when every byte went; a failure breaks the stream. Completes
    // where QelSocket::SendAsync does.
    void WriteAsync(std::span<const uint8_t> buffer, QelSocket::SendDone done);

    // The begin/end form of a write: one non-blocking write of every byte.
    // A stream that cannot go on completes at once as failed; a failure
    // breaks the stream and sets SocketIsErrOrClose. The buffer stays alive
    // until the completion.
    std::shared_ptr<QelSocketAsyncResult> BeginWrite(std::span<const uint8_t> buffer,
                                                     AsyncCallback callback = nullptr, std::any state = {});
    // Waits for the write when it has not completed. Raises as EndRead
    // does; a failed write is reported by the result, not raised.
    void EndWrite(const std::shared_ptr<AsyncResult>& result);

    // Blocks of blockSize bytes read here and written to destination until
    // a read gives less than 1 byte. The bytes copied.
    int64_t CopyTo(QelSocketStream& destination, size_t blockSize = kDefaultCopyBlock);
    // The same with ReadAsync and the destination's WriteAsync; done gets
    // the bytes copied and false when a write failed. Both streams stay
    // alive until done has run.
    using CopyDone = QelCommon::Completion<void(int64_t copied, bool ok)>;
    void CopyToAsync(QelSocketStream& destination, CopyDone done, size_t blockSize = kDefaultCopyBlock);

    void Flush() noexcept {}
    // Nothing is buffered here: done runs at once.
    void FlushAsync(QelCommon::Completion<void()> done) { done(); }
    // Drops the socket and the read-ahead bytes, once; the connection is
    // not closed.
    void Close() noexcept { Dispose(); }
    void Dispose() noexcept;

private:
    bool CanContinue() const noexcept;
    static void CompleteRead(const std::shared_ptr<QelSocketAsyncResult>& result, int n,
                             const std::shared_ptr<std::atomic<bool>>& broken);
    static void CompleteWrite(const std::shared_ptr<QelSocketAsyncResult>& result, bool ok,
                              const std::shared_ptr<std::atomic<bool>>& broken);
    // The result as this stream's own kind, completed; raises as EndRead.
    std::shared_ptr<QelSocketAsyncResult> OwnResult(const std::shared_ptr<AsyncResult>& result);
    size_t ReadPredata(std::span<uint8_t> buffer) noexcept;

    std::shared_ptr<QelSocket> _socket;
    // Shared with completions in flight, which may outlive a read or write
    // call.
    std::shared_ptr<std::atomic<bool>> _closed = std::make_shared<std::atomic<bool>>(false);
    size_t _preLoadedBodyOffset = 0;
    std::vector<uint8_t> _preLoadedBody;
    uint32_t _write_timeout_sec = kDefaultTimeoutSec;
    uint32_t _read_timeout_sec = kDefaultTimeoutSec;
    bool _disposed = false;
};

}  // namespace QelNetEngine::Sockets
