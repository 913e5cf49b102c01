/*
 * Holds the fields of one request and recycles records and receive buffers through free lists,
 * each behind its own mutex. GetOne gives out a shared pointer whose deleter passes the record to
 * SaveToPool, which clears it for the next request. Buffers have no such deleter: whoever took one
 * hands it back with Free.
 */
#include "aspd/requests/RequestData.h"

#include <stdexcept>

namespace QelAspd::AspxCore {

void RequestData::SetHeader(std::optional<QelCommon::RequestHttpHeader> header)
{
    if (!header)
        throw std::invalid_argument("header");
    HttpHeader = std::move(header);
}

std::string RequestData::GetHeaderValue(std::string_view name) const
{
    if (!HttpHeader || HttpHeader->Count() == 0)
        return "";
    const auto v = HttpHeader->Item(name);
    return v ? std::string(*v) : std::string();
}

bool RequestData::CanKeepAlive() const
{
    return HttpProtocol != "HTTP/1.0" && GetHeaderValue("Connection") != "close";
}

void RequestData::Clear()
{
    HostAddrOrDomain.clear();
    QueryString.clear();
    RawUrl.clear();
    Verb.clear();
    PrimitiveUrlPath.clear();
    HostPort = 0;
    Socket.reset();
    HttpHeader.reset();
    RequestBody.reset();
}

std::shared_ptr<RequestData> RequestData::Pool::GetOne()
{
    std::unique_ptr<RequestData> record;
    {
        std::lock_guard lock(_lock);
        if (!_free.empty()) {
            record = std::move(_free.front());
            _free.pop_front();
        }
    }
    if (record)
        record->_isSaved.store(0);
    else
        record = std::make_unique<RequestData>();
    // A weak pointer, so records still in use do not keep the pool alive. The pool must itself be
    // owned by a shared_ptr, or this stays empty and records are freed, not reused.
    std::weak_ptr<Pool> pool = weak_from_this();
    return std::shared_ptr<RequestData>(record.release(), [pool](RequestData* r) {
        std::unique_ptr<RequestData> owned(r);
        if (auto p = pool.lock())
            p->SaveToPool(std::move(owned));
    });
}

void RequestData::Pool::SaveToPool(std::unique_ptr<RequestData> req)
{
    // Count takes the lock itself, so it is called before the guard below; the mutex is not
    // recursive.
    if (!req || Count() >= kMaxHeld)
        return;
    if (req->_isSaved.exchange(1) == 1) {
        req.release();  // already in the pool: it owns the record
        return;
    }
    // Clearing on return drops the socket reference now, not when the record is next used.
    req->Clear();
    std::lock_guard lock(_lock);
    _free.push_back(std::move(req));
}

size_t RequestData::Pool::Count() const
{
    std::lock_guard lock(_lock);
    return _free.size();
}

RequestBuffers::Buffer RequestBuffers::Alloc()
{
    {
        std::lock_guard lock(_lock);
        if (!_free.empty()) {
            // A reused buffer still holds its old bytes, so its user must keep track of how many
            // it has filled.
            Buffer b = std::move(_free.back());
            _free.pop_back();
            return b;
        }
    }
    return std::make_unique<std::array<uint8_t, kBufferSize>>();
}

void RequestBuffers::Free(Buffer buffer)
{
    if (!buffer)
        return;
    std::lock_guard lock(_lock);
    if (_free.size() <= kMaxHeld)
        _free.push_back(std::move(buffer));
}

size_t RequestBuffers::Count() const
{
    std::lock_guard lock(_lock);
    return _free.size();
}

}  // namespace QelAspd::AspxCore
