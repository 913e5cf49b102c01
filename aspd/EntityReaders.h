// The two readers of a request body: one for a body of known length and
// one for chunked coding. The worker request reads the body on demand
// through them; a receive that times out is an error, never the end of
// the body.
#pragma once

#include "common/HttpChunkedHelper.h"
#include "net/QelBlockSocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace QelAspd::AspxCore {

// Reading a body failed (network error or time-out) or the reader is closed.
class EntityReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IRequestEntityReader {
public:
    virtual ~IRequestEntityReader() = default;
    virtual bool BodyIsPreloaded() const = 0;
    virtual bool ReaderSocketError() const = 0;
    // The preloaded bytes not yet handed out, once; none afterwards.
    virtual std::optional<std::vector<uint8_t>> GetPreloadedEntityBody() = 0;
    // > 0 bytes, 0 at the end of the body, < 0 on an error.
    virtual int RecvFromRemote(std::span<uint8_t> buffer, int offset, int size) = 0;
    virtual void Close() = 0;
};

// Receive waits of the readers; tests shorten them.
struct EntityReaderTimeouts {
    int FixedMsec = 10000;
    int ChunkedMsec = 5000;
};

class FixedLengthEntityReader final : public IRequestEntityReader {
public:
    // ready: body bytes that came with the head. With a known length only
    // the first contentLength of them belong to the body; without one (a
    // request that sent bytes but no length) all of them do and nothing
    // more is received.
    FixedLengthEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                            std::optional<std::vector<uint8_t>> ready, int64_t contentLength, bool lengthKnown,
                            int receiveTimeoutMsec = EntityReaderTimeouts{}.FixedMsec);

    bool BodyIsPreloaded() const override { return _bodyIsPreloaded; }
    bool ReaderSocketError() const override { return _readerSocketError; }
    std::optional<std::vector<uint8_t>> GetPreloadedEntityBody() override;
    // Throws EntityReadError after an earlier network error or Close.
    int RecvFromRemote(std::span<uint8_t> buffer, int offset, int size) override;
    void Close() override { _closed = true; }

private:
    std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> _socket;
    std::vector<uint8_t> _preEntityBytes;
    size_t _preEntityOffset = 0;
    size_t _preEntitySize = 0;
    bool _closed = false;
    int64_t _nextMaxSizeFromNet = 0;
    bool _bodyIsPreloaded = false;
    bool _readerSocketError = false;
    int _receiveTimeoutMsec;
};

class ChunkedEntityReader final : public IRequestEntityReader {
public:
    static constexpr size_t kReceiveSize = 8192;
    // Input that may pass without yielding a byte of body.
    static constexpr size_t kMaxInputWithoutOutput = 131071;

    ChunkedEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                        std::optional<std::vector<uint8_t>> ready,
                        int receiveTimeoutMsec = EntityReaderTimeouts{}.ChunkedMsec);

    bool BodyIsPreloaded() const override { return false; }
    bool ReaderSocketError() const override { return _readerSocketError; }
    std::optional<std::vector<uint8_t>> GetPreloadedEntityBody() override;
    int RecvFromRemote(std::span<uint8_t> buffer, int offset, int size) override;
    void Close() override { _closed = true; }

private:
    int HandOut(std::span<uint8_t> buffer, int offset, int size);

    QelCommon::HttpChunkedHelper::Decoder _chunkDecoder{true};
    std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> _socket;
    std::vector<uint8_t> _preEntityBytes;
    size_t _preEntityOffset = 0;
    bool _closed = false;
    bool _readerSocketError = false;
    int _receiveTimeoutMsec;
};

}  // namespace QelAspd::AspxCore
