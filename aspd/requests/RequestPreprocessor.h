// The intake of one application context: reads a request head from an
// accepted connection with blocking calls under the head deadline and
// fixed limits,
// splits the request line, path, query and Host into a pooled record and
// hands it to the context's request callback on the same thread. The body
// is left on the socket for the worker request's readers.
#pragma once

#include "aspd/requests/AspxSettings.h"
#include "aspd/requests/RequestData.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

    // One connection counted as served, from its accept until it is
    // closed (or given up) and this is dropped.
    class Served {
    public:
        explicit Served(std::atomic<int>& count) noexcept : _count(&count) { _count->fetch_add(1); }
        Served(Served&& other) noexcept : _count(std::exchange(other._count, nullptr)) {}
        Served& operator=(Served&&) = delete;
        ~Served()
        {
            if (_count)
                _count->fetch_sub(1);
        }

    private:
        std::atomic<int>* _count;
    };

    // Set before accepting begins.
    void Init(Callback callback);
    // Counts a connection just accepted.
    Served Accepted();
    // Serves one connection on the calling thread.
    void Process(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket);
    // The same for a connection counted when it was accepted.
    void Process(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket, const Served& served);
    void ReadRequestDataAsync(std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> socket,
                              RequestBuffers::Buffer reqbuf, int32_t datLen);
    void ProcessRequestData(ReqData& reqdat);

    // The path with "." and ".." resolved (".." never climbs above the
    // root), backslashes as '/', empty segments dropped; "/" for a segment
    // holding "....".
    static std::string GetSafePath(std::string_view path);
    static void ParseHost(std::string_view hostLine, std::string& hostDomain, int32_t& hostPort);

    // Connections being served: accepted (their head waiting for a thread
    // or being read) or admitted, until closed.
    int OpenConnections() const noexcept { return _open.load(); }

    RequestBuffers& Buffers() noexcept { return _buffers; }
    RequestData::Pool& Records() noexcept { return *_records; }
    const IntakeLimits& Limits() const noexcept { return _limits; }

private:
    void Refuse(QelNetEngine::Sockets::QelBlockSocket& socket, std::span<const uint8_t> answer) const;

    IntakeLimits _limits;
    LogSink _systemLog;
    Callback _callback;
    std::atomic<int> _open{0};
    RequestBuffers _buffers;
    std::shared_ptr<RequestData::Pool> _records = std::make_shared<RequestData::Pool>();
};

}  // namespace QelAspd::AspxCore
