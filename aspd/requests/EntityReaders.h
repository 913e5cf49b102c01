// The two readers of a request body: one for a body of known length and
// one for chunked coding. The worker request reads the body on demand
// through them. A body must keep a minimum average rate once its grace
// period is over (the request time-out rule); a body that falls short is an
// error, never the end of the body.
#pragma once

#include "common/HttpChunkedHelper.h"
#include "common/RequestTimeoutRule.h"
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

// Why a reader gave up; what the client is answered depends on it.
enum class EntityReadFailure {
    None,
    Network,    // the peer closed or the socket failed
    TooSlow,    // the body fell short of the minimum rate
    Malformed,  // the chunked coding is broken
};

class IRequestEntityReader {
public:
    virtual ~IRequestEntityReader() = default;
    virtual bool BodyIsPreloaded() const = 0;
    virtual bool ReaderSocketError() const = 0;
    virtual EntityReadFailure Failure() const = 0;
    // From now on the rate is not asked (a tunnel after 101); each receive
    // then waits at most the grace period.
    virtual void StopRateRule() = 0;
    // The preloaded bytes not yet handed out, once; none afterwards.
    virtual std::optional<std::vector<uint8_t>> GetPreloadedEntityBody() = 0;
    // > 0 bytes, 0 at the end of the body, < 0 on an error.
    virtual int RecvFromRemote(std::span<uint8_t> buffer, int offset, int size) = 0;
    virtual void Close() = 0;
};

// The metering both readers share: the body's average rate since the
// reader was made, preloaded bytes included.
class BodyMeter {
public:
    explicit BodyMeter(const QelCommon::RequestTimeoutLimits& limits);
    void Add(int64_t bytes) { _rate.Add(bytes); }
    void Stop() { _on = false; }
    // One receive under the rule: > 0 bytes, 0 when the rate fell short,
    // -1 when the peer closed or the socket failed.
    int Receive(QelNetEngine::Sockets::QelBlockSocket& socket, uint8_t* into, int size);

private:
    // Bytes are waiting in the socket: the body is not the slow side.
    static bool ReaderIsBehind(QelNetEngine::Sockets::QelBlockSocket& socket);

    QelCommon::RequestTimeoutLimits _limits;
    QelCommon::BodyRate _rate;
    bool _on = true;
};

class FixedLengthEntityReader final : public IRequestEntityReader {
public:
    // ready: body bytes that came with the head. With a known length only
    // the first contentLength of them belong to the body; without one (a
    // request that sent bytes but no length) all of them do and nothing
    // more is received.
    FixedLengthEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                            std::optional<std::vector<uint8_t>> ready, int64_t contentLength, bool lengthKnown,
                            const QelCommon::RequestTimeoutLimits& limits = {});

    bool BodyIsPreloaded() const override { return _bodyIsPreloaded; }
    bool ReaderSocketError() const override { return _readerSocketError; }
    EntityReadFailure Failure() const override { return _failure; }
    void StopRateRule() override { _meter.Stop(); }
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
    EntityReadFailure _failure = EntityReadFailure::None;
    BodyMeter _meter;
};

class ChunkedEntityReader final : public IRequestEntityReader {
public:
    static constexpr size_t kReceiveSize = 8192;
    // Input that may pass without yielding a byte of body.
    static constexpr size_t kMaxInputWithoutOutput = 131071;

    ChunkedEntityReader(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                        std::optional<std::vector<uint8_t>> ready,
                        const QelCommon::RequestTimeoutLimits& limits = {});

    bool BodyIsPreloaded() const override { return false; }
    bool ReaderSocketError() const override { return _readerSocketError; }
    EntityReadFailure Failure() const override { return _failure; }
    void StopRateRule() override { _meter.Stop(); }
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
    EntityReadFailure _failure = EntityReadFailure::None;
    BodyMeter _meter;
};

}  // namespace QelAspd::AspxCore
