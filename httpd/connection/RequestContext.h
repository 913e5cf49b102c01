// One client connection as it passes between the head reader, the router
// and the responders: the pooled request buffer, the request being handled
// and the keep-alive budget. Used by one thread at a time; every
// asynchronous step keeps it alive through a shared_ptr.
#pragma once

#include "httpd/connection/RequestData.h"
#include "httpd/memory/MemSpan.h"
#include "net/QelSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace QelHttpd {

class HtmlFileWorker;

class RequestContext : public std::enable_shared_from_this<RequestContext> {
public:
    static constexpr int32_t kKeepAliveBudget = 128;

    // Reads the next request of a kept-alive connection: the intake's head
    // reader, named by whoever opens the connection (null: none, the
    // connection ends with its first answer).
    using NextRequestReader = void (*)(const std::shared_ptr<RequestContext>& context);

    // Throws std::invalid_argument ("QelSocket is null!") for a null socket.
    RequestContext(std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket, NextRequestReader readNext);
    ~RequestContext();
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    const std::shared_ptr<QelNetEngine::Sockets::QelSocket>& Socket() const noexcept { return socket_; }
    RequestData* Request() const noexcept { return request_.get(); }
    // Keep-alive set, not freed and budget left.
    bool KeepAlive() const noexcept { return keepAlive_ && alive_.load() && budget_ > 0; }
    // Cleared by the router for sites without keep-alive.
    void KeepAlive(bool value) noexcept { keepAlive_ = value; }
    // ToNext would read another request: a reader, keep-alive, budget left, no
    // unread body and the server not stopping. For the Connection header.
    bool WillKeepAlive() const noexcept;
    int32_t Budget() const noexcept { return budget_; }
    bool IsAlive() const noexcept { return alive_.load(); }

    // Throws std::logic_error ("RequestContext._memSpan has been released.")
    // once freed.
    std::span<uint8_t> Buffer();
    // Both throw std::logic_error ("Request buffer has been released.") once
    // freed.
    int32_t DataLength() const;
    void DataLength(int32_t value);

    // Throws std::logic_error when a request is attached already.
    void SetRequest(std::unique_ptr<RequestData> request);
    // A cleared request object: the one this connection used last, else a
    // new one.
    std::unique_ptr<RequestData> NewRequest();
    // The static-file worker of the last answer, kept for the next one.
    void KeepStaticWorker(std::shared_ptr<HtmlFileWorker> worker) noexcept { staticWorker_ = std::move(worker); }
    std::shared_ptr<HtmlFileWorker> TakeStaticWorker() noexcept { return std::move(staticWorker_); }
    // Ends the current request: reads the next one on this connection, or
    // frees the context and closes the socket.
    void ToNext();
    // Keeps the bytes of a pipelined request that follow the current
    // request's head and body (keep = 0), else keeps `keep` bytes; detaches
    // the request.
    void Reset(int32_t keep);
    // Once: gives the buffer back; the socket stays open.
    void Free() noexcept;

    // Monotonic milliseconds when the first byte of the current head came;
    // 0 while no byte of it is buffered.
    int64_t HeadStartMono = 0;

private:
    void ThrowIfFreed() const;

    std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket_;
    NextRequestReader readNext_;
    MemSpan memSpan_;
    std::unique_ptr<RequestData> request_;
    // The last request, cleared, kept for the next one.
    std::unique_ptr<RequestData> spare_;
    std::shared_ptr<HtmlFileWorker> staticWorker_;
    int32_t budget_ = kKeepAliveBudget;
    bool keepAlive_ = true;
    std::atomic<bool> alive_{true};
};

}  // namespace QelHttpd
