/*
 * Delivers a request body piece by piece, first from the bytes that came with the head and then
 * from the socket. Each reader keeps the early bytes with a read offset and drains them before it
 * touches the network; the chunked one stores decoded data the same way. Both feed one meter,
 * which combines socket waits with the rate rule and reports bytes, too slow or failed. A reader
 * turns the last two into a failure reason and stays failed from then on.
 */
#include "aspd/requests/EntityReaders.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/ioctl.h>

namespace QelAspd::AspxCore {

namespace {

// Copies from `from` at `at` into buffer[offset, offset + size); returns
// the count and advances `at`.
int CopyOut(const std::vector<uint8_t>& from, size_t& at, std::span<uint8_t> buffer, int offset, int size)
{
    // Needs at <= from.size(), since the unsigned subtraction would wrap otherwise. With 10 bytes
    // held, at 7 and size 8, it copies 3.
    const size_t n = std::min(static_cast<size_t>(size), from.size() - at);
    std::memcpy(buffer.data() + offset, from.data() + at, n);
    at += n;
    return static_cast<int>(n);
}

bool ValidRange(std::span<uint8_t> buffer, int offset, int size)
{
    // The signs are tested before the casts, because a negative int would become a huge size_t. In
    // a buffer of 8, offset 4 with size 4 fits and size 5 does not.
    return offset >= 0 && size >= 0 && static_cast<size_t>(offset) + static_cast<size_t>(size) <= buffer.size();
}

}  // namespace

BodyMeter::BodyMeter(const QelCommon::RequestTimeoutLimits& limits) : _limits(limits), _rate(limits)
{
    // The clock starts with the reader, so time that passes before the application first reads
    // counts towards the average as well.
    _rate.Start(QelCommon::MonotonicMs());
}

int BodyMeter::Receive(QelNetEngine::Sockets::QelBlockSocket& socket, uint8_t* into, int size)
{
    // With the rule on, a wait that runs out leads to a new judgement of the rate, not to a
    // result; only bytes, a failure or a short rate end the loop.
    for (;;) {
        int64_t waitMs = _limits.bodyGraceMs;
        if (_on) {
            const int64_t now = QelCommon::MonotonicMs();
            // A short rate alone does not end the body: if bytes are already waiting, the read
            // below takes them and they count before the next judgement.
            if (_rate.TooSlow(now) && !ReaderIsBehind(socket))
                return 0;
            // Wait until the rate could next be judged short, no longer.
            waitMs = _rate.WaitMs(now);
        }
        // A wait of 0 or less becomes 1 ms, and a very long one is cut to INT32_MAX before the
        // narrowing cast.
        const int wait = static_cast<int>(std::clamp<int64_t>(waitMs, 1, INT32_MAX));
        if (socket.ReadTimeout() != wait)
            socket.ReadTimeout(wait);
        const int r = socket.Read(into, size);
        if (r > 0) {
            _rate.Add(r);
            return r;
        }
        // Read gives 0 when the wait ran out, so a closed peer and a socket error both arrive as
        // negative values.
        if (r < 0)
            return -1;
        if (!_on)
            return 0;  // the one wait passed: the body stalls
        // The wait ran out: judged again at the top of the loop.
    }
}

bool BodyMeter::ReaderIsBehind(QelNetEngine::Sockets::QelBlockSocket& socket)
{
    // Bytes waiting in the socket: the client keeps sending and this reader
    // was held up (a busy machine). The rate is judged again once nothing
    // waits.
    int waiting = 0;
    // FIONREAD counts unread bytes without taking them. If the call fails, nothing counts as
    // waiting and the verdict on the rate stands.
    return ::ioctl(socket.SocketHandle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

FixedLengthEntityReader::FixedLengthEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                                                 std::optional<std::vector<uint8_t>> ready, int64_t contentLength,
                                                 bool lengthKnown, const QelCommon::RequestTimeoutLimits& limits)
    : _socket(std::move(socket)), _meter(limits)
{
    if (ready)
        _preEntityBytes = std::move(*ready);
    // A negative length counts as 0; the unsigned cast below would otherwise make it huge and keep
    // every preloaded byte.
    contentLength = std::max<int64_t>(contentLength, 0);
    // Bytes beyond the announced length are not the application's.
    if (lengthKnown && static_cast<uint64_t>(contentLength) < _preEntityBytes.size())
        _preEntityBytes.resize(static_cast<size_t>(contentLength));
    _preEntitySize = _preEntityBytes.size();
    // Added after the cut, so bytes past the announced length do not improve the rate.
    _meter.Add(static_cast<int64_t>(_preEntitySize));
    const auto preloaded = static_cast<int64_t>(_preEntitySize);
    // With a length of 100 and 30 bytes preloaded, 70 are left for the network. With 100 or more
    // preloaded, or no known length, the socket is not read.
    _bodyIsPreloaded = !lengthKnown || contentLength <= preloaded;
    _nextMaxSizeFromNet = _bodyIsPreloaded ? 0 : contentLength - preloaded;
}

std::optional<std::vector<uint8_t>> FixedLengthEntityReader::GetPreloadedEntityBody()
{
    if (_preEntitySize == 0)
        return std::nullopt;
    // Starts at the offset, so bytes that RecvFromRemote already gave out are not repeated.
    std::vector<uint8_t> out(_preEntityBytes.begin() + static_cast<std::ptrdiff_t>(_preEntityOffset),
                             _preEntityBytes.end());
    _preEntityBytes.clear();
    _preEntitySize = 0;
    _preEntityOffset = 0;
    return out;
}

int FixedLengthEntityReader::RecvFromRemote(std::span<uint8_t> buffer, int offset, int size)
{
    // The call that fails returns -1 itself; the calls after it throw here.
    if (_readerSocketError)
        throw EntityReadError("Reading the request body failed before.");
    if (_closed)
        throw EntityReadError("The request body reader is closed.");
    if (!ValidRange(buffer, offset, size))
        throw std::out_of_range("offset");
    // Preloaded bytes are returned alone even if the buffer has room for more, so the call does
    // not wait on the network while it has data.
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
    // Asks for no more than the body has left, so whatever follows the body stays in the socket.
    size = static_cast<int>(std::min<int64_t>(size, _nextMaxSizeFromNet));
    const int r = _meter.Receive(*_socket, buffer.data() + offset, size);
    if (r < 1) {
        // Too slow is not the end of the body: the body is incomplete.
        _failure = r == 0 ? EntityReadFailure::TooSlow : EntityReadFailure::Network;
        _readerSocketError = true;
        _nextMaxSizeFromNet = 0;
        return -1;
    }
    _nextMaxSizeFromNet = std::max<int64_t>(_nextMaxSizeFromNet - r, 0);
    return r;
}

ChunkedEntityReader::ChunkedEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                                         std::optional<std::vector<uint8_t>> ready,
                                         const QelCommon::RequestTimeoutLimits& limits)
    : _socket(std::move(socket)), _meter(limits)
{
    if (ready && !ready->empty()) {
        // The rate counts bytes as received, chunk framing included, while only the decoded data
        // is kept for handing out.
        _meter.Add(static_cast<int64_t>(ready->size()));
        _preEntityBytes = _chunkDecoder.Decode(*ready);
    }
    // Whatever was decoded is still handed out first; RecvFromRemote reports the error once it is
    // used up.
    if (_chunkDecoder.BadFormat)
        _failure = EntityReadFailure::Malformed;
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
    // Emptying the store with its last byte lets the next call move on to the decoder's state and
    // the socket.
    if (_preEntityOffset >= _preEntityBytes.size()) {
        _preEntityBytes.clear();
        _preEntityOffset = 0;
    }
    return n;
}

int ChunkedEntityReader::RecvFromRemote(std::span<uint8_t> buffer, int offset, int size)
{
    // A closed or failed reader returns -1 here, where the fixed-length reader throws.
    if (_closed)
        return -1;
    if (!ValidRange(buffer, offset, size))
        throw std::out_of_range("offset");
    // Decoded bytes go out before the end or a coding error is reported, because one piece of
    // input may yield data and also finish or break the body.
    if (_preEntityOffset < _preEntityBytes.size())
        return HandOut(buffer, offset, size);
    if (_chunkDecoder.IsComplete)
        return 0;
    if (_chunkDecoder.BadFormat) {
        _failure = EntityReadFailure::Malformed;
        return -1;
    }
    if (_readerSocketError)
        return -1;
    std::vector<uint8_t> received(kReceiveSize);
    size_t withoutOutput = 0;
    // A receive may hold only chunk framing and decode to nothing. Returning 0 then would read as
    // the end of the body, so the loop receives again.
    for (;;) {
        const int r = _meter.Receive(*_socket, received.data(), static_cast<int>(received.size()));
        if (r < 1) {
            // Too slow is not the end of the body.
            _failure = r == 0 ? EntityReadFailure::TooSlow : EntityReadFailure::Network;
            _readerSocketError = true;
            return -1;
        }
        _preEntityBytes = _chunkDecoder.Decode(std::span<const uint8_t>(received.data(), static_cast<size_t>(r)));
        _preEntityOffset = 0;
        if (!_preEntityBytes.empty())
            return HandOut(buffer, offset, size);
        if (_chunkDecoder.IsComplete)
            return 0;
        if (_chunkDecoder.BadFormat) {
            _failure = EntityReadFailure::Malformed;
            return -1;
        }
        // Counts coded bytes within this call, which ends at the first decoded data. Sixteen full
        // receives of 8192 bytes make 131072 and pass the limit of 131071.
        withoutOutput += static_cast<size_t>(r);
        if (withoutOutput > kMaxInputWithoutOutput) {
            // Only coding and no data: as good as broken coding.
            _failure = EntityReadFailure::Malformed;
            // The decoder itself has not reported bad format here, so this flag is what keeps
            // later calls from reading the socket again.
            _readerSocketError = true;
            return -1;
        }
    }
}

}  // namespace QelAspd::AspxCore
