/*
 * Gives a handler its request and response over one worker request. Writes gather in a buffer, and
 * the status and headers go out ahead of the first bytes sent, after which added headers no longer
 * reach the client. A response that ends before any flush can still be given its computed length.
 */
#include "aspd/hosting/HttpContext.h"

#include "aspd/hosting/HttpStatusDescription.h"
#include "aspd/hosting/KnownHeaders.h"
#include "common/ConfigText.h"

namespace QelAspd::Hosting {

std::vector<std::pair<std::string, std::string>> HttpRequest::Headers() const
{
    std::vector<std::pair<std::string, std::string>> all;
    for (int i = 0; i < KnownHeaders::RequestHeaderMaximum; ++i)
        if (auto v = _wr.GetKnownRequestHeader(i))
            all.emplace_back(std::string(KnownHeaders::GetKnownRequestHeaderName(i)), std::move(*v));
    for (auto& pair : _wr.GetUnknownRequestHeaders())
        all.push_back(std::move(pair));
    return all;
}

void HttpRequest::ReadBody(const std::function<void(std::span<const uint8_t>)>& sink)
{
    // The preloaded part is the start of the body, so it goes to the sink before anything is read.
    if (auto preloaded = _wr.GetPreloadedEntityBody(); preloaded && !preloaded->empty())
        sink(*preloaded);
    if (_wr.IsEntireEntityBodyPreloaded())
        return;
    std::vector<uint8_t> piece(16384);
    for (;;) {
        // The same buffer is refilled on each pass, so a sink must copy whatever it wants to keep.
        const int n = _wr.ReadEntityBody(piece, 0, static_cast<int>(piece.size()));
        if (n <= 0)
            return;
        sink(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
    }
}

HttpResponse::HttpResponse(SimpleWorkerRequest& wr, bool suppressContent) : _wr(wr), _suppressContent(suppressContent)
{
}

void HttpResponse::AddHeader(std::string name, std::string value)
{
    if (QelCommon::ConfigText::EqualsNoCase(name, "Content-Length"))
        _lengthSet = true;
    _headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::Write(std::string_view text)
{
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void HttpResponse::Write(std::span<const uint8_t> bytes)
{
    // Counting comes before the suppression test, so a HEAD response can report the length its
    // body would have had.
    _counted += static_cast<int64_t>(bytes.size());
    if (_suppressContent)
        return;
    _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
    // Exactly 65536 bytes stay gathered; one more byte sends them, and the head with them.
    if (_buffer.size() > kBufferLimit)
        Flush();
}

void HttpResponse::SendHead()
{
    if (_headSent)
        return;
    _headSent = true;
    std::string description = StatusDescription;
    if (description.empty())
        description = AspxCore::HttpStatusDescription::Get(StatusCode).value_or("");
    _wr.SendStatus(StatusCode, description);
    for (const auto& [name, value] : _headers)
        _wr.SendUnknownResponseHeader(name, value);
}

void HttpResponse::Flush()
{
    SendHead();
    if (!_buffer.empty()) {
        const std::vector<uint8_t> out = std::move(_buffer);
        _buffer.clear();
        _wr.SendResponseFromMemory(out, static_cast<int>(out.size()));
    }
    _wr.FlushResponse(false);
}

void HttpResponse::End()
{
    if (!_headSent) {
        // The computed length follows the status and headers but precedes the body. Here nothing
        // has been flushed, so the count covers the whole body.
        SendHead();
        // A 1xx, 204 or 304 has no body and so no length to tell.
        const bool bodiless = StatusCode < 200 || StatusCode == 204 || StatusCode == 304;
        if (!_lengthSet && !bodiless)
            _wr.SendCalculatedContentLength(_counted);
    }
    Flush();
}

HttpContext::HttpContext(SimpleWorkerRequest& wr, HttpRuntime& runtime)
    : WorkerRequest(wr), Runtime(runtime), Request(wr), Response(wr, wr.GetHttpVerbName() == "HEAD")
{
}

}  // namespace QelAspd::Hosting
