#include "net/QelSocketStream.h"

#include <algorithm>
#include <cstring>
#include <future>

namespace QelNetEngine::Sockets {

namespace {

uint32_t SecondsOf(int msec) noexcept
{
    const int sec = msec / 1000;
    return sec < 1 ? QelSocketStream::kDefaultTimeoutSec : static_cast<uint32_t>(sec);
}

}  // namespace

QelSocketStream::QelSocketStream(std::shared_ptr<QelSocket> sck, std::vector<uint8_t> ready)
    : _socket(std::move(sck)), _preLoadyBody(std::move(ready))
{
}

bool QelSocketStream::CanContinue() const noexcept
{
    return !_disposed && !_closeed->load() && _socket && _socket->IsConnected();
}

void QelSocketStream::ReadTimeout(int msec) noexcept
{
    if (CanContinue())
        _read_timeout_sec = SecondsOf(msec);
}

void QelSocketStream::WriteTimeout(int msec) noexcept
{
    if (CanContinue())
        _write_timout_sec = SecondsOf(msec);
}

size_t QelSocketStream::ReadPredata(std::span<uint8_t> buffer) noexcept
{
    const size_t left = _preLoadyBody.size() - _preLoadedBodyOffset;
    const size_t n = std::min(left, buffer.size());
    if (n == 0)
        return 0;
    std::memcpy(buffer.data(), _preLoadyBody.data() + _preLoadedBodyOffset, n);
    _preLoadedBodyOffset += n;
    if (_preLoadedBodyOffset == _preLoadyBody.size()) {
        _preLoadyBody = {};
        _preLoadedBodyOffset = 0;
    }
    return n;
}

int QelSocketStream::Read(std::span<uint8_t> buffer)
{
    if (buffer.empty())
        return 0;
    if (const size_t served = ReadPredata(buffer))
        return static_cast<int>(served);
    if (!_socket)
        return -1;
    std::promise<int> result;
    auto future = result.get_future();
    _socket->RecvAsync(buffer, _read_timeout_sec, [&result](int n) { result.set_value(n); });
    return future.get();
}

int QelSocketStream::ReadByte()
{
    uint8_t value = 0;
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
        _socket->SendAsync(buffer, _write_timout_sec, [&result](bool ok) { result.set_value(ok); });
        sent = future.get();
    }
    if (!sent) {
        _closeed->store(true);
        throw std::runtime_error("QelSocketStream: the connection cannot take the write.");
    }
}

void QelSocketStream::WriteAsync(std::span<const uint8_t> buffer, QelSocket::SendDone done)
{
    if (!CanContinue()) {
        _closeed->store(true);
        done(false);
        return;
    }
    _socket->SendAsync(buffer, _write_timout_sec,
                       [broken = _closeed, done = std::move(done)](bool ok) mutable {
                           if (!ok)
                               broken->store(true);
                           done(ok);
                       });
}

int64_t QelSocketStream::CopyTo(QelSocketStream& destination, size_t blockSize)
{
    std::vector<uint8_t> block(blockSize < 1 ? kDefaultCopyBlock : blockSize);
    int64_t copied = 0;
    for (;;) {
        const int n = Read(block);
        if (n < 1)
            return copied;
        destination.Write(std::span<const uint8_t>(block.data(), static_cast<size_t>(n)));
        copied += n;
    }
}

void QelSocketStream::Dispose() noexcept
{
    if (_disposed)
        return;
    _disposed = true;
    _closeed->store(true);
    _socket.reset();
    _preLoadyBody = {};
    _preLoadedBodyOffset = 0;
}

}  // namespace QelNetEngine::Sockets
