/*
 * Puts blocking, completion and begin/end calls over one socket's receive and send. Reads drain
 * the read-ahead bytes first and go to the socket when none are left; a blocking call starts the
 * asynchronous one and waits on a promise. Failed writes and failed begin/end reads set a shared
 * flag, after which writes and new begin/end calls are refused. Copying alternates one read and
 * one write per block, driven by their completions, and ends at the first read that gives less
 * than 1 byte or the first failed write.
 */
#include "net/QelSocketStream.h"

#include "net/QelSocketWriter.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

namespace QelNetEngine::Sockets {

namespace {

// Whole seconds, rounded down: 2500 ms gives 2, while 999 ms, zero and negative values give 0 or
// less and so fall back to 30.
uint32_t SecondsOf(int msec) noexcept
{
    const int sec = msec / 1000;
    return sec < 1 ? QelSocketStream::kDefaultTimeoutSec : static_cast<uint32_t>(sec);
}

}  // namespace

QelSocketStream::QelSocketStream(std::shared_ptr<QelSocket> sck, std::vector<uint8_t> ready)
    : _socket(std::move(sck)), _preLoadedBody(std::move(ready))
{
}

// _socket is tested before it is used because Dispose empties it.
bool QelSocketStream::CanContinue() const noexcept
{
    return !_disposed && !_closed->load() && _socket && _socket->IsConnected();
}

void QelSocketStream::ReadTimeout(int msec) noexcept
{
    if (CanContinue())
        _read_timeout_sec = SecondsOf(msec);
}

void QelSocketStream::WriteTimeout(int msec) noexcept
{
    if (CanContinue())
        _write_timeout_sec = SecondsOf(msec);
}

// Serves from the offset on and returns 0 when nothing is held, which callers take as "go to the
// socket". With 10 bytes held and a 4-byte buffer, successive calls give 4, 4, 2, then 0.
size_t QelSocketStream::ReadPredata(std::span<uint8_t> buffer) noexcept
{
    const size_t left = _preLoadedBody.size() - _preLoadedBodyOffset;
    const size_t n = std::min(left, buffer.size());
    if (n == 0)
        return 0;
    std::memcpy(buffer.data(), _preLoadedBody.data() + _preLoadedBodyOffset, n);
    _preLoadedBodyOffset += n;
    // Size and offset go back to zero together, so the subtraction above cannot wrap on the next
    // call.
    if (_preLoadedBodyOffset == _preLoadedBody.size()) {
        _preLoadedBody = {};
        _preLoadedBodyOffset = 0;
    }
    return n;
}

int QelSocketStream::Read(std::span<uint8_t> buffer)
{
    // Without this, an empty buffer would get 0 from ReadPredata and go on to wait for a receive.
    if (buffer.empty())
        return 0;
    // Served without asking whether the connection still stands, so bytes read ahead can be taken
    // after it has dropped.
    if (const size_t served = ReadPredata(buffer))
        return static_cast<int>(served);
    if (!_socket)
        return -1;
    std::promise<int> result;
    auto future = result.get_future();
    // The completion refers to a local promise and to the caller's buffer; both last because this
    // call does not return before the result is set.
    _socket->RecvAsync(buffer, _read_timeout_sec, [&result](int n) { result.set_value(n); });
    return future.get();
}

int QelSocketStream::ReadByte()
{
    uint8_t value = 0;
    // A time-out (0) and a failure (-1) both come out as -1 here; use Read to tell them apart.
    return Read(std::span<uint8_t>(&value, 1)) == 1 ? value : -1;
}

void QelSocketStream::ReadAsync(std::span<uint8_t> buffer, QelSocket::RecvDone done)
{
    if (const size_t served = ReadPredata(buffer)) {
        done(static_cast<int>(served));
        return;
    }
    if (!_socket) {
        done(-1);
        return;
    }
    _socket->RecvAsync(buffer, _read_timeout_sec, std::move(done));
}

void QelSocketStream::Write(std::span<const uint8_t> buffer)
{
    if (buffer.empty())
        return;
    bool sent = false;
    if (CanContinue()) {
        std::promise<bool> result;
        auto future = result.get_future();
        _socket->SendAsync(buffer, _write_timeout_sec, [&result](bool ok) { result.set_value(ok); });
        sent = future.get();
    }
    // Reached both for a refused write and for one that failed on the way; either way later writes
    // are refused.
    if (!sent) {
        _closed->store(true);
        throw std::runtime_error("QelSocketStream: the connection cannot take the write.");
    }
}

void QelSocketStream::WriteAsync(std::span<const uint8_t> buffer, QelSocket::SendDone done)
{
    if (!CanContinue()) {
        _closed->store(true);
        done(false);
        return;
    }
    // The completion holds the flag itself, not the stream, so it can still run after the stream
    // is gone. The flag is set before done runs, so done already finds the stream broken.
    _socket->SendAsync(buffer, _write_timeout_sec,
                       [broken = _closed, done = std::move(done)](bool ok) mutable {
                           if (!ok)
                               broken->store(true);
                           done(ok);
                       });
}

std::shared_ptr<QelSocketAsyncResult> QelSocketStream::BeginRead(std::span<uint8_t> buffer, AsyncCallback callback,
                                                                 std::any state)
{
    auto result = std::make_shared<QelSocketAsyncResult>(std::move(state));
    result->RecvBuffer = buffer;
    result->RecvLength = static_cast<int>(buffer.size());
    result->UserCallbackFunc = std::move(callback);
    // Tested before the read-ahead bytes, unlike in Read: once the stream cannot go on, the result
    // is -1 even if some are left.
    if (!CanContinue()) {
        CompleteRead(result, -1, _closed);
        return result;
    }
    if (buffer.empty()) {
        CompleteRead(result, 0, _closed);
        return result;
    }
    if (const size_t served = ReadPredata(buffer)) {
        CompleteRead(result, static_cast<int>(served), _closed);
        return result;
    }
    _socket->RecvAsync(buffer, _read_timeout_sec,
                       [result, broken = _closed](int n) { CompleteRead(result, n, broken); });
    return result;
}

// Fills in the result before completing it, since EndRead reads RealRecvSize once it is complete.
// 500 bytes into a 2048-byte buffer advance RecvOffset by 500 and leave RecvLength at 1548. A
// time-out (0) changes neither and does not break the stream.
void QelSocketStream::CompleteRead(const std::shared_ptr<QelSocketAsyncResult>& result, int n,
                                   const std::shared_ptr<std::atomic<bool>>& broken)
{
    result->RealRecvSize = n;
    if (n < 0) {
        broken->store(true);
        result->SocketIsErrOrClose = true;
    } else if (n > 0) {
        result->RecvOffset += n;
        result->RecvLength -= n;
    }
    QelSocketAsyncResult::Complete(result);
}

std::shared_ptr<QelSocketAsyncResult> QelSocketStream::OwnResult(const std::shared_ptr<AsyncResult>& result)
{
    // A null result fails the cast too and raises the same exception.
    auto own = std::dynamic_pointer_cast<QelSocketAsyncResult>(result);
    if (!own)
        throw std::invalid_argument("QelSocketStream: the result was not made by a socket stream.");
    if (!own->AsyncWaitHandle)
        throw std::runtime_error("QelSocketStream: the result has no wait handle.");
    if (!own->GetIsCompleted())
        own->AsyncWaitHandle->WaitOne();
    // Needed for a result begun on another stream, whose completion set that stream's flag and not
    // this one.
    if (own->SocketIsErrOrClose)
        _closed->store(true);
    return own;
}

int QelSocketStream::EndRead(const std::shared_ptr<AsyncResult>& result) { return OwnResult(result)->RealRecvSize; }

std::shared_ptr<QelSocketAsyncResult> QelSocketStream::BeginWrite(std::span<const uint8_t> buffer,
                                                                  AsyncCallback callback, std::any state)
{
    auto result = std::make_shared<QelSocketAsyncResult>(std::move(state));
    result->SendBuffer = buffer;
    result->SendLength = static_cast<int>(buffer.size());
    result->UserCallbackFunc = std::move(callback);
    if (!CanContinue()) {
        CompleteWrite(result, false, _closed);
        return result;
    }
    if (buffer.empty()) {
        CompleteWrite(result, true, _closed);
        return result;
    }
    // Calls the writer directly, with an empty second part. The writer turns time-outs below 3 s
    // into 30 s, so a WriteTimeout of 2000 ms waits 30 s here.
    QelSocketWriter::WriteNonblock(
        _socket, buffer, {}, [result, broken = _closed](bool ok) { CompleteWrite(result, ok, broken); },
        _write_timeout_sec);
    return result;
}

void QelSocketStream::CompleteWrite(const std::shared_ptr<QelSocketAsyncResult>& result, bool ok,
                                    const std::shared_ptr<std::atomic<bool>>& broken)
{
    if (!ok) {
        result->SocketIsErrOrClose = true;
        broken->store(true);
    }
    QelSocketAsyncResult::Complete(result);
}

// The result is dropped: a failed write shows only in its SocketIsErrOrClose and in this stream
// being broken.
void QelSocketStream::EndWrite(const std::shared_ptr<AsyncResult>& result) { OwnResult(result); }

int64_t QelSocketStream::Length() const { throw std::logic_error("QelSocketStream: a connection has no length."); }

int64_t QelSocketStream::Position() const
{
    throw std::logic_error("QelSocketStream: a connection has no position.");
}

void QelSocketStream::Position(int64_t) { throw std::logic_error("QelSocketStream: a connection has no position."); }

void QelSocketStream::SetLength(int64_t) { throw std::logic_error("QelSocketStream: a connection has no length."); }

int64_t QelSocketStream::Seek(int64_t, SeekOrigin) { throw std::logic_error("QelSocketStream: a connection cannot seek."); }

namespace {

// One copy in progress. Reads and writes that complete on the thread that
// started them are taken up by the loop in Run rather than by recursion, so
// a long run of inline completions does not deepen the stack.
class CopyJob : public std::enable_shared_from_this<CopyJob> {
public:
    CopyJob(QelSocketStream& source, QelSocketStream& destination, size_t blockSize, QelSocketStream::CopyDone done)
        : _source(source), _destination(destination), _block(blockSize), _done(std::move(done))
    {
    }

    // Starts steps until one is still pending when Step returns; that step's completion then calls
    // Run again. After Finish, _stepDone stays false, so the loop ends there as well.
    void Run()
    {
        for (;;) {
            {
                std::lock_guard lock(_lock);
                _starting = true;
                _stepDone = false;
            }
            // Called without the lock, because a step that completes inline takes it in OnWritten.
            Step();
            // Clearing _starting and reading _stepDone under one lock leaves a single party to
            // continue: either OnWritten came first and this loop goes on, or it comes later and
            // calls Run itself.
            std::lock_guard lock(_lock);
            _starting = false;
            if (!_stepDone)
                return;  // the step goes on elsewhere, and continues there
        }
    }

private:
    void Step()
    {
        // Each pending completion holds a reference to the job, and nothing else keeps it alive
        // once Run has returned.
        _source.ReadAsync(_block, [self = shared_from_this()](int n) { self->OnRead(n); });
    }

    void OnRead(int n)
    {
        // End of stream, time-out and read error all end the copy as a success; only a failed
        // write reports false.
        if (n < 1) {
            Finish(true);
            return;
        }
        // Only the n bytes just read are sent. The block is not read into again until this write
        // has completed, so one buffer is enough.
        _destination.WriteAsync(std::span<const uint8_t>(_block.data(), static_cast<size_t>(n)),
                                [self = shared_from_this(), n](bool ok) { self->OnWritten(n, ok); });
    }

    void OnWritten(int n, bool ok)
    {
        if (!ok) {
            Finish(false);
            return;
        }
        // Counted after the write succeeds: if the third full block of 2048 fails, done gets 4096
        // and false.
        _copied += n;
        {
            // The inner scope frees the lock before Run, which takes it again; the mutex is not
            // recursive.
            std::lock_guard lock(_lock);
            if (_starting) {
                _stepDone = true;  // Run, still on the stack, takes the next step
                return;
            }
        }
        Run();
    }

    void Finish(bool ok) { _done(_copied, ok); }

    QelSocketStream& _source;
    QelSocketStream& _destination;
    std::vector<uint8_t> _block;
    QelSocketStream::CopyDone _done;
    int64_t _copied = 0;
    std::mutex _lock;
    // True from just before Step until it has returned, whichever thread the completion runs on.
    bool _starting = false;
    bool _stepDone = false;
};

}  // namespace

void QelSocketStream::CopyToAsync(QelSocketStream& destination, CopyDone done, size_t blockSize)
{
    // A block size of 0 would make an empty buffer that no read could fill, so it becomes the
    // default.
    std::make_shared<CopyJob>(*this, destination, blockSize < 1 ? kDefaultCopyBlock : blockSize, std::move(done))
        ->Run();
}

int64_t QelSocketStream::CopyTo(QelSocketStream& destination, size_t blockSize)
{
    std::promise<std::pair<int64_t, bool>> result;
    auto future = result.get_future();
    CopyToAsync(
        destination, [&result](int64_t copied, bool ok) { result.set_value({copied, ok}); }, blockSize);
    const auto [copied, ok] = future.get();
    // The count of bytes copied before the failure is lost here; CopyToAsync reports it.
    if (!ok)
        throw std::runtime_error("QelSocketStream: the connection cannot take the write.");
    return copied;
}

void QelSocketStream::Dispose() noexcept
{
    if (_disposed)
        return;
    _disposed = true;
    // Completions still in flight share this flag and do not touch the stream, so they may finish
    // after this.
    _closed->store(true);
    _socket.reset();
    _preLoadedBody = {};
    _preLoadedBodyOffset = 0;
}

}  // namespace QelNetEngine::Sockets
