// What a handler sees of one request: the request read through the worker
// request, and a response that is gathered in memory and sent when the
// handler ends, when it flushes, or once it outgrows its buffer.
#pragma once

#include "aspd/hosting/SimpleWorkerRequest.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelAspd::Hosting {

class HttpRuntime;

class HttpRequest {
public:
    explicit HttpRequest(SimpleWorkerRequest& wr) : _wr(wr) {}

    std::string HttpMethod() const { return _wr.GetHttpVerbName(); }
    std::string FilePath() const { return _wr.GetFilePath(); }
    std::string PathInfo() const { return _wr.GetPathInfo(); }
    std::string QueryString() const { return _wr.GetQueryString(); }
    // Every request header as {name, value}, known ones first.
    std::vector<std::pair<std::string, std::string>> Headers() const;
    // Passes the body to `sink` piece by piece as it is read.
    void ReadBody(const std::function<void(std::span<const uint8_t>)>& sink);

private:
    SimpleWorkerRequest& _wr;
};

class HttpResponse {
public:
    // Gathered bytes beyond this are sent at once.
    static constexpr size_t kBufferLimit = 65536;

    // suppressContent: the head only (a HEAD request).
    HttpResponse(SimpleWorkerRequest& wr, bool suppressContent);

    int StatusCode = 200;
    std::string StatusDescription;

    void AddHeader(std::string name, std::string value);
    void Write(std::string_view text);
    void Write(std::span<const uint8_t> bytes);
    // Sends the head (once) and what was gathered.
    void Flush();
    // Sends the rest; without a Content-Length of the handler's and before
    // the head went out, it carries the length of what was gathered (none
    // for a status that has no body).
    void End();
    bool HeadSent() const noexcept { return _headSent; }

private:
    void SendHead();

    SimpleWorkerRequest& _wr;
    bool _suppressContent;
    bool _headSent = false;
    bool _lengthSet = false;
    int64_t _counted = 0;
    std::vector<std::pair<std::string, std::string>> _headers;
    std::vector<uint8_t> _buffer;
};

class HttpContext {
public:
    HttpContext(SimpleWorkerRequest& wr, HttpRuntime& runtime);

    SimpleWorkerRequest& WorkerRequest;
    HttpRuntime& Runtime;
    HttpRequest Request;
    HttpResponse Response;
};

}  // namespace QelAspd::Hosting
