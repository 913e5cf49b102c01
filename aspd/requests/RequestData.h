// One request forwarded to the worker: the parts of its request line, its
// Host, its header table and the body bytes that came with the head.
// Records are pooled per application context; a record goes back to its
// pool only when the last holder lets go of it, so the runtime may still
// read a request after its connection was handed back.
#pragma once

#include "common/RequestHttpHeader.h"
#include "net/QelBlockSocket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelAspd::AspxCore {

class RequestData {
public:
    class Pool;

    std::atomic<int32_t> _isSaved{0};
    std::string Verb;
    std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> Socket;
    // The request target without the query, as received (UTF-8 passes).
    std::string RawUrl;
    std::string PrimitiveUrlPath;
    std::string QueryString;
    std::string HttpProtocol;
    std::string HostAddrOrDomain;
    int32_t HostPort = 0;
    std::optional<std::vector<uint8_t>> RequestBody;
    std::optional<QelCommon::RequestHttpHeader> HttpHeader;

    // Throws std::invalid_argument for a table that is none.
    void SetHeader(std::optional<QelCommon::RequestHttpHeader> header);
    // "" when the table is missing or empty or the name is absent.
    std::string GetHeaderValue(std::string_view name) const;
    // Not HTTP/1.0 and no "Connection: close" (both compared exactly).
    bool CanKeepAlive() const;

    // Forgets everything a request set, except the protocol text.
    void Clear();
};

// The pool of free records of one application context.
class RequestData::Pool : public std::enable_shared_from_this<RequestData::Pool> {
public:
    static constexpr size_t kMaxHeld = 2049;

    // A record that returns to this pool when its last holder drops it
    // (or is freed when the pool is gone or full).
    std::shared_ptr<RequestData> GetOne();
    // Clears and keeps the record unless the pool is full or the record
    // is already in it.
    void SaveToPool(std::unique_ptr<RequestData> req);
    size_t Count() const;

private:
    mutable std::mutex _lock;
    std::deque<std::unique_ptr<RequestData>> _free;
};

// The 16384-byte receive buffers of one application context.
class RequestBuffers {
public:
    static constexpr size_t kBufferSize = 16384;
    static constexpr size_t kMaxHeld = 15000;
    using Buffer = std::unique_ptr<std::array<uint8_t, kBufferSize>>;

    Buffer Alloc();
    void Free(Buffer buffer);
    size_t Count() const;

private:
    mutable std::mutex _lock;
    std::vector<Buffer> _free;
};

}  // namespace QelAspd::AspxCore
