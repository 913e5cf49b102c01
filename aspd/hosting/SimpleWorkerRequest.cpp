/*
 * Supplies default answers for a request made inside the process: the page and query come from the
 * constructor, body bytes are appended to the caller's string, and status and headers are dropped.
 * Several operations are built from other virtual ones, so overriding a basic one such as
 * GetFilePath also changes GetUriPath and GetRawUrl. The end of a request is reported through an
 * optional callback.
 */
#include "aspd/hosting/SimpleWorkerRequest.h"

#include "aspd/hosting/KnownHeaders.h"

namespace QelAspd::Hosting {

// The output string is borrowed, not owned, and must outlive every send.
SimpleWorkerRequest::SimpleWorkerRequest(std::string page, std::string query, std::string* output)
    : _page(std::move(page)), _query(std::move(query)), _output(output)
{
}

int64_t SimpleWorkerRequest::GetConnectionID() { return 0; }
void SimpleWorkerRequest::SendUnknownResponseHeader(const std::string&, const std::string&) {}
void SimpleWorkerRequest::SendStatus(int, const std::string&) {}

void SimpleWorkerRequest::SendResponseFromMemory(std::span<const uint8_t> data, int length)
{
    // The smaller of the two sizes wins: 10 bytes with length 4 append 4, and 4 bytes with length
    // 10 also append 4. A zero or negative length appends nothing.
    if (_output && length > 0)
        _output->append(reinterpret_cast<const char*>(data.data()),
                        std::min(data.size(), static_cast<size_t>(length)));
}

void SimpleWorkerRequest::SendResponseFromMemory(const void* data, int length)
{
    // A raw pointer carries no size of its own, so the caller must guarantee that length bytes are
    // readable. The call then goes to the span overload, including a derived class's override of
    // it.
    if (data && length > 0)
        SendResponseFromMemory(std::span(static_cast<const uint8_t*>(data), static_cast<size_t>(length)), length);
}

void SimpleWorkerRequest::SendResponseFromFile(const std::string&, int64_t, int64_t) {}
void SimpleWorkerRequest::SendResponseFromFile(int, int64_t, int64_t) {}

void SimpleWorkerRequest::SendKnownResponseHeader(int index, const std::string& value)
{
    const auto name = KnownHeaders::GetKnownResponseHeaderName(index);
    // An index outside the table yields an empty name and the header is dropped. Known headers
    // otherwise take the same route as unknown ones, so a derived class can handle both in one
    // override.
    if (!name.empty())
        SendUnknownResponseHeader(std::string(name), value);
}

std::string SimpleWorkerRequest::GetUriPath() { return GetFilePath() + GetPathInfo(); }
int SimpleWorkerRequest::GetRemotePort() { return 0; }
std::string SimpleWorkerRequest::GetRemoteAddress() { return "127.0.0.1"; }

std::string SimpleWorkerRequest::GetRawUrl()
{
    const std::string query = GetQueryString();
    // The question mark appears only with a query: page "a.aspx" and query "x=1" give
    // "/a.aspx?x=1", and an empty query gives "/a.aspx".
    return query.empty() ? GetUriPath() : GetUriPath() + "?" + query;
}

std::string SimpleWorkerRequest::GetQueryString() { return _query; }
int SimpleWorkerRequest::GetLocalPort() { return 80; }
std::string SimpleWorkerRequest::GetLocalAddress() { return "127.0.0.1"; }
std::string SimpleWorkerRequest::GetHttpVersion() { return "HTTP/1.0"; }
std::string SimpleWorkerRequest::GetHttpVerbName() { return "GET"; }
void SimpleWorkerRequest::FlushResponse(bool) {}

void SimpleWorkerRequest::EndOfRequest()
{
    // An empty std::function throws when called, so a request without a callback must skip the
    // call.
    if (_endOfSend)
        _endOfSend(*this);
}

// One callback is kept; setting another replaces it.
void SimpleWorkerRequest::SetEndOfSendNotification(EndOfSendCallback callback) { _endOfSend = std::move(callback); }
void SimpleWorkerRequest::SendCalculatedContentLength(int64_t) {}
// Forwards with offset 0, so a derived class need only override the three-argument form to serve
// both.
int SimpleWorkerRequest::ReadEntityBody(std::span<uint8_t> buffer, int size) { return ReadEntityBody(buffer, 0, size); }
// Zero means no more body, which ends the read loop in HttpRequest::ReadBody at once.
int SimpleWorkerRequest::ReadEntityBody(std::span<uint8_t>, int, int) { return 0; }
std::string SimpleWorkerRequest::MapPath(const std::string&) { return GetAppPathTranslated(); }
bool SimpleWorkerRequest::IsSecure() { return false; }
bool SimpleWorkerRequest::IsEntireEntityBodyPreloaded() { return false; }
bool SimpleWorkerRequest::IsClientConnected() { return true; }
bool SimpleWorkerRequest::HeadersSent() { return true; }
SimpleWorkerRequest::HeaderPairs SimpleWorkerRequest::GetUnknownRequestHeaders() { return {}; }
std::optional<std::string> SimpleWorkerRequest::GetUnknownRequestHeader(const std::string&) { return std::nullopt; }
std::optional<std::string> SimpleWorkerRequest::GetServerVariable(const std::string&) { return std::nullopt; }
std::string SimpleWorkerRequest::GetServerName() { return GetLocalAddress(); }
std::string SimpleWorkerRequest::GetRemoteName() { return GetRemoteAddress(); }

std::optional<std::vector<uint8_t>> SimpleWorkerRequest::GetQueryStringRawBytes()
{
    // This reads the stored query directly, so overriding GetQueryString does not change the raw
    // bytes. An empty query gives none rather than an empty vector.
    if (_query.empty())
        return std::nullopt;
    return std::vector<uint8_t>(_query.begin(), _query.end());
}

std::optional<std::vector<uint8_t>> SimpleWorkerRequest::GetPreloadedEntityBody() { return std::nullopt; }
std::string SimpleWorkerRequest::GetPathInfo() { return ""; }
std::optional<std::string> SimpleWorkerRequest::GetKnownRequestHeader(int) { return std::nullopt; }
std::string SimpleWorkerRequest::GetFilePathTranslated() { return GetAppPathTranslated(); }

std::string SimpleWorkerRequest::GetFilePath()
{
    const std::string app = GetAppPath();
    if (_page.empty())
        return app;
    // Exactly one slash joins the two: application "/app" with page "a.aspx" or "/a.aspx" gives
    // "/app/a.aspx". Only one leading slash is taken off the page.
    return (app.ends_with('/') ? app : app + "/") + (_page.starts_with('/') ? _page.substr(1) : _page);
}

std::string SimpleWorkerRequest::GetAppPathTranslated() { return ""; }
std::string SimpleWorkerRequest::GetAppPath() { return "/"; }
void SimpleWorkerRequest::CloseConnection() {}

}  // namespace QelAspd::Hosting
