// The intake of one application context: reads a request head from an
// accepted connection with blocking calls under fixed waits and limits,
// splits the request line, path, query and Host into a pooled record and
// hands it to the context's request callback on the same thread. The body
// is left on the socket for the worker request's readers.
#pragma once

#include "aspd/AspxSettings.h"
#include "aspd/RequestData.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace QelAspd::AspxCore {

class RequestPreprocessor {
public:
    using Callback = std::function<void(std::shared_ptr<RequestData>)>;

    struct ReqData {
        std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> Socket;
        RequestBuffers::Buffer Buffer;
        int32_t DataSize = 0;
        int32_t HandleSize = 0;
    };

    RequestPreprocessor(IntakeLimits limits, LogSink systemLog);

    // Set before accepting begins.
    void Init(Callback callback);
    // Serves one connection on the calling thread.
    void Process(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket);
    void ReadRequestDataAsync(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                              RequestBuffers::Buffer reqbuf, int32_t datLen);
    void ProcessRequestData(ReqData& reqdat);

    // The path with "." and ".." resolved (".." never climbs above the
    // root), backslashes as '/', empty segments dropped; "/" for a segment
    // holding "....".
    static std::string GetSafePath(std::string_view path);
    static void ParseHost(std::string_view hostLine, std::string& hostDomain, int32_t& hostPort);

    // Connections being served (from the head's first byte to the close
    // of the request).
    int OpenConnections() const noexcept { return _open.load(); }

    RequestBuffers& Buffers() noexcept { return _buffers; }
    RequestData::Poll& Records() noexcept { return *_records; }
    const IntakeLimits& Limits() const noexcept { return _limits; }

private:
    void Refuse(QelNetEngine::Sockets::QelBlockSocket& socket, std::span<const uint8_t> answer) const;

    IntakeLimits _limits;
    LogSink _systemLog;
    Callback _callback;
    std::atomic<int> _open{0};
    RequestBuffers _buffers;
    std::shared_ptr<RequestData::Poll> _records = std::make_shared<RequestData::Poll>();
};

}  // namespace QelAspd::AspxCore
