/*
 * Carries a connection from one request to the next. SetRequest attaches a request; ToNext later
 * either resets the context and calls the reader again, or frees it and closes the socket. Reset
 * decides which buffered bytes survive and parks the cleared request for NewRequest to hand out.
 * An attached request counts in RequestsInFlight until Reset or Free detaches it.
 */
#include "httpd/connection/RequestContext.h"

#include "httpd/base/TimeHelper.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/RequestsInFlight.h"
#include "httpd/memory/MemoryPools.h"

#include <cstring>
#include <stdexcept>

namespace QelHttpd {

namespace {
constexpr const char* kReleased = "Request buffer has been released.";
}

RequestContext::RequestContext(std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket, NextRequestReader readNext)
    : socket_(std::move(socket)), readNext_(readNext)
{
    if (!socket_)
        throw std::invalid_argument("QelSocket is null!");
    // Taken after the null check: a constructor that throws runs no destructor, so Free would not
    // return the buffer.
    memSpan_ = ReqMemoryPool::Alloc();
    memSpan_.Position(0);
}

RequestContext::~RequestContext() { Free(); }

void RequestContext::ThrowIfFreed() const
{
    if (!alive_.load())
        throw std::logic_error(kReleased);
}

std::span<uint8_t> RequestContext::Buffer()
{
    if (!alive_.load())
        throw std::logic_error("RequestContext._memSpan has been released.");
    return memSpan_.Memory();
}

int32_t RequestContext::DataLength() const
{
    ThrowIfFreed();
    return memSpan_.Position();
}

void RequestContext::DataLength(int32_t value)
{
    ThrowIfFreed();
    memSpan_.Position(value);
}

void RequestContext::SetRequest(std::unique_ptr<RequestData> request)
{
    if (request_)
        throw std::logic_error("RequestContext: Request already exists.");
    request_ = std::move(request);
    if (request_)
        RequestsInFlight::Begin();
    // Starts at 128, so the 128th request leaves 0 and its answer ends the connection.
    --budget_;
}

std::unique_ptr<RequestData> RequestContext::NewRequest()
{
    if (spare_)
        return std::move(spare_);
    return std::make_unique<RequestData>();
}

// Ask before Reset detaches the request: without one, the body check finds nothing left.
bool RequestContext::WillKeepAlive() const noexcept
{
    // A body that nobody read (or one whose end is not known) would be read
    // as the next request: such a connection ends with this answer.
    const bool bodyLeft =
        request_ && (request_->HasTransferEncoding || (request_->ContentLength > 0 && !request_->BodyRead));
    return readNext_ && keepAlive_ && alive_.load() && budget_ > 0 && !bodyLeft && !ConnectionLimit::Stopping.load();
}

void RequestContext::ToNext()
{
    ThrowIfFreed();
    if (WillKeepAlive()) {
        if (request_)
            Reset(0);
        readNext_(shared_from_this());
        return;
    }
    Free();
    socket_->Close();
}

void RequestContext::Reset(int32_t keep)
{
    ThrowIfFreed();
    if (keep < 0)
        throw std::out_of_range("RequestContext: ToNext() freesize<0");
    const int32_t buffered = memSpan_.Position();
    int32_t kept = keep;
    if (keep == 0 && request_ && request_->HeadLength > 0 && request_->ContentLength >= 0 && buffered > 0) {
        // With 700 bytes buffered, a head of 300 and a body of 100, rest is 300: the bytes from
        // offset 400 move to the front, by memmove because the ranges may overlap. At zero or
        // below nothing follows and kept stays 0.
        const int64_t rest = int64_t(buffered) - request_->HeadLength - request_->ContentLength;
        if (rest > 0) {
            auto buf = memSpan_.Memory();
            std::memmove(buf.data(), buf.data() + (buffered - rest), static_cast<size_t>(rest));
            kept = static_cast<int32_t>(rest);
        }
    }
    memSpan_.Position(kept);
    // Bytes of the next head are here already: its time starts now.
    HeadStartMono = kept > 0 ? TimeHelper::MonoMsec() : 0;
    if (request_) {
        // Clear zeroes the lengths used above, so it comes after the move.
        request_->Clear();
        spare_ = std::move(request_);
        RequestsInFlight::End();
    }
}

void RequestContext::Free() noexcept
{
    // Lets one call through, so the destructor can follow ToNext without lowering the request
    // count twice.
    if (!alive_.exchange(false))
        return;
    memSpan_.Free();
    if (request_) {
        request_.reset();
        RequestsInFlight::End();
    }
    spare_.reset();
    staticWorker_.reset();
    budget_ = 0;
    keepAlive_ = false;
}

}  // namespace QelHttpd
