/*
 * Hands out a request body piece by piece, first from the bytes that arrived with the head and
 * then from the socket. Both readers keep an offset into those early bytes and touch the network
 * only when none are left. The fixed-length reader counts down what may still be received, while
 * the chunked reader passes input through its decoder. A failed receive is remembered, so later
 * calls fail without reading the socket again.
 */
#include "aspd/EntityReaders.h"

#include <algorithm>
#include <cstring>

namespace QelAspd::AspxCore {

namespace {

// Copies from `from` at `at` into buffer[offset, offset + size); returns
// the count and advances `at`.
int CopyOut(const std::vector<uint8_t>& from, size_t& at, std::span<uint8_t> buffer, int offset, int size)
{
    const size_t n = std::min(static_cast<size_t>(size), from.size() - at);
    std::memcpy(buffer.data() + offset, from.data() + at, n);
    at += n;
    return static_cast<int>(n);
}

bool ValidRange(std::span<uint8_t> buffer, int offset, int size)
{
    // Both values are known to be non-negative before the casts, so the sum is made in size_t and
    // cannot overflow int.
    return offset >= 0 && size >= 0 && static_cast<size_t>(offset) + static_cast<size_t>(size) <= buffer.size();
}

}  // namespace

FixedLengthEntityReader::FixedLengthEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                                                 std::optional<std::vector<uint8_t>> ready, int64_t contentLength,
                                                 bool lengthKnown, int receiveTimeoutMsec)
    : _socket(std::move(socket)), _receiveTimeoutMsec(receiveTimeoutMsec)
{
    if (ready)
        _preEntityBytes = std::move(*ready);
    contentLength = std::max<int64_t>(contentLength, 0);
    // Bytes beyond the announced length are not the application's.
    if (lengthKnown && static_cast<uint64_t>(contentLength) < _preEntityBytes.size())
        _preEntityBytes.resize(static_cast<size_t>(contentLength));
    // Counts the bytes not yet handed out, not the vector's length; it falls as _preEntityOffset
    // rises.
    _preEntitySize = _preEntityBytes.size();
    const auto preloaded = static_cast<int64_t>(_preEntitySize);
    // With a length of 100 and 30 bytes ready, 70 may still come from the socket; with 100 or more
    // ready, or no known length, none.
    _bodyIsPreloaded = !lengthKnown || contentLength <= preloaded;
    _nextMaxSizeFromNet = _bodyIsPreloaded ? 0 : contentLength - preloaded;
}

std::optional<std::vector<uint8_t>> FixedLengthEntityReader::GetPreloadedEntityBody()
{
    if (_preEntitySize == 0)
        return std::nullopt;
    std::vector<uint8_t> out(_preEntityBytes.begin() + static_cast<std::ptrdiff_t>(_preEntityOffset),
                             _preEntityBytes.end());
    _preEntityBytes.clear();
    _preEntitySize = 0;
    _preEntityOffset = 0;
    return out;
}

int FixedLengthEntityReader::RecvFromRemote(std::span<uint8_t> buffer, int offset, int size)
{
    if (_readerSocketError)
        throw EntityReadError("Reading the request body failed before.");
    if (_closed)
        throw EntityReadError("The request body reader is closed.");
    if (!ValidRange(buffer, offset, size))
        throw std::out_of_range("offset");
    // One call never mixes the two sources, so it may return fewer bytes than asked for while more
    // of the body is still to come.
    if (_preEntitySize > 0) {
        const int n = CopyOut(_preEntityBytes, _preEntityOffset, buffer, offset, size);
        _preEntitySize -= static_cast<size_t>(n);
        if (_preEntitySize == 0) {
            _preEntityBytes.clear();
            _preEntityOffset = 0;
        }
        return n;
    }
    if (_nextMaxSizeFromNet <= 0 || size == 0)
        return 0;
    // Capped so that bytes after the body are left on the socket.
    size = static_cast<int>(std::min<int64_t>(size, _nextMaxSizeFromNet));
    if (_socket->ReadTimeout() != _receiveTimeoutMsec)
        _socket->ReadTimeout(_receiveTimeoutMsec);
    const int r = _socket->Read(buffer, offset, size);
    // A return of 0 counts as a failure too, since body bytes are still due here; the next call
    // then throws rather than returning -1.
    if (r < 1) {
        // A time-out is not the end of the body: the body is incomplete.
        _readerSocketError = true;
        _nextMaxSizeFromNet = 0;
        return -1;
    }
    _nextMaxSizeFromNet = std::max<int64_t>(_nextMaxSizeFromNet - r, 0);
    return r;
}

ChunkedEntityReader::ChunkedEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                                         std::optional<std::vector<uint8_t>> ready, int receiveTimeoutMsec)
    : _socket(std::move(socket)), _receiveTimeoutMsec(receiveTimeoutMsec)
{
    // Decoded at once, so the buffer holds body bytes without chunk framing and the decoder's
    // state carries on into the first receive.
    if (ready && !ready->empty())
        _preEntityBytes = _chunkDecoder.Decode(*ready);
}

std::optional<std::vector<uint8_t>> ChunkedEntityReader::GetPreloadedEntityBody()
{
    if (_preEntityOffset >= _preEntityBytes.size())
        return std::nullopt;
    std::vector<uint8_t> out(_preEntityBytes.begin() + static_cast<std::ptrdiff_t>(_preEntityOffset),
                             _preEntityBytes.end());
    _preEntityBytes.clear();
    _preEntityOffset = 0;
    return out;
}

int ChunkedEntityReader::HandOut(std::span<uint8_t> buffer, int offset, int size)
{
    const int n = CopyOut(_preEntityBytes, _preEntityOffset, buffer, offset, size);
    if (_preEntityOffset >= _preEntityBytes.size()) {
        _preEntityBytes.clear();
        _preEntityOffset = 0;
    }
    return n;
}

int ChunkedEntityReader::RecvFromRemote(std::span<uint8_t> buffer, int offset, int size)
{
    if (_closed)
        return -1;
    if (!ValidRange(buffer, offset, size))
        throw std::out_of_range("offset");
    // Comes before the decoder's state is looked at: the coding may be complete, or found bad,
    // while bytes decoded earlier still wait here.
    if (_preEntityOffset < _preEntityBytes.size())
        return HandOut(buffer, offset, size);
    if (_chunkDecoder.IsComlete)
        return 0;
    if (_chunkDecoder.BadFormat || _readerSocketError)
        return -1;
    std::vector<uint8_t> received(kReceiveSize);
    size_t withoutOutput = 0;
    for (;;) {
        if (_socket->ReadTimeout() != _receiveTimeoutMsec)
            _socket->ReadTimeout(_receiveTimeoutMsec);
        const int r = _socket->Read(received.data(), static_cast<int>(received.size()));
        if (r < 1) {
            // A time-out is not the end of the body.
            _readerSocketError = true;
            return -1;
        }
        _preEntityBytes = _chunkDecoder.Decode(std::span<const uint8_t>(received.data(), static_cast<size_t>(r)));
        _preEntityOffset = 0;
        // A receive may hold nothing but chunk framing. Returning 0 for it would read as the end
        // of the body, so the loop receives more.
        if (!_preEntityBytes.empty())
            return HandOut(buffer, offset, size);
        if (_chunkDecoder.IsComlete)
            return 0;
        if (_chunkDecoder.BadFormat)
            return -1;
        withoutOutput += static_cast<size_t>(r);
        // Counts the input of this call only. With full reads of 8192 bytes, the sixteenth without
        // output brings 131072 and ends the body as an error.
        if (withoutOutput > kMaxInputWithoutOutput) {
            _readerSocketError = true;
            return -1;
        }
    }
}

}  // namespace QelAspd::AspxCore
