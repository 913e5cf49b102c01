// The response side of the worker request: status, header lines, the
// head it builds, bodies, the end of the request and the error page.
#include "aspd/hosting/HttpException.h"
#include "aspd/hosting/KnownHeaders.h"
#include "aspd/requests/AspNetHttpHeaders.h"
#include "aspd/requests/AspNetWorkerRequest.h"
#include "common/ConfigText.h"
#include "common/HttpSyntax.h"
#include "common/HttpText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace QelAspd::AspxCore {

namespace Text = QelCommon::ConfigText;
using Hosting::HttpException;

namespace {

// The span only points into the text, so the string behind it must outlive the write; nothing is
// copied here.
std::span<const uint8_t> AsBytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The clock is cut to whole seconds first, since an HTTP date has no room for fractions.
std::string NowHttpDate()
{
    return QelCommon::HttpText::HttpDate(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The size line that opens a chunk: hex digits and CRLF.
std::string ChunkSizeLine(uint64_t size)
{
    // The longest 64-bit size needs 16 hex digits, CRLF and the terminating null, 19 characters,
    // so the line is never truncated. A piece of 49152 bytes gives "c000" and CRLF.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llx\r\n", static_cast<unsigned long long>(size));
    return std::string(text, static_cast<size_t>(n));
}

constexpr std::string_view kPageOpening = "<html><head><title>Error</title></head><body><h1>Server Error</h1>\n";
constexpr std::string_view kDetailsBefore = "<div class=\"details\">\n";
constexpr std::string_view kDetailsAfter = "\n</div>\n";
constexpr std::string_view kPageClosing = "</body></html>\n";

}  // namespace

// Both arguments are checked before a field changes, so a rejected call leaves the earlier status
// in place.
void AspNetWorkerRequest::SendStatus(int statusCode, const std::string& statusDescription)
{
    if (statusCode < 100 || statusCode > 999)
        throw std::out_of_range("statusCode");
    // The description is put into the status line unaltered, so text unfit for a header line is
    // refused here.
    if (!QelCommon::HttpSyntax::IsSafeFieldValue(statusDescription))
        throw std::invalid_argument("statusDescription");
    _statusCode = statusCode;
    _statusDescription = statusDescription;
    // These statuses end keep-alive at once; others, such as 404, leave the choice to later
    // headers and to GetResponseHeaders.
    if (statusCode == 400 || statusCode >= 500 || statusCode == 301 || statusCode == 302) {
        _keepAlive = false;
        SendUnknownResponseHeader("Connection", "close");
    }
}

void AspNetWorkerRequest::SendKnownResponseHeader(int index, const std::string& value)
{
    if (_headersSent)
        return;
    // An index without a name is logged, if there is a log sink, and its header dropped; the
    // response itself goes on.
    const auto name = Hosting::KnownHeaders::GetKnownResponseHeaderName(index);
    if (name.empty()) {
        if (_shared.SystemLog)
            _shared.SystemLog("* Error: QelAspd: unknown response header index " + std::to_string(index));
        return;
    }
    SendUnknownResponseHeader(std::string(name), value);
}

// Named headers from the handler, the error page, the redirect and the custom list pass through
// here. Besides storing the line it sets the flags from which GetResponseHeaders decides framing
// and keep-alive, so appending such a header to _responseHeaders directly would bypass those
// decisions.
void AspNetWorkerRequest::SendUnknownResponseHeader(const std::string& name, const std::string& value)
{
    if (name.empty() || value.empty())
        return;
    // A line that would not stay one header line is never written.
    if (!QelCommon::HttpSyntax::IsSafeField(name, value))
        return;
    if (Text::StartsWithNoCase(name, HiddenHeaderPrefix))
        return;
    // The head carries one Date, its own.
    if (Text::EqualsNoCase(name, "Date"))
        return;
    std::string line_value = value;
    if (Text::EqualsNoCase(name, "Connection")) {
        // The first Connection line wins; a later one is dropped before its value is looked at.
        if (_sentConnection)
            return;
        _sentConnection = true;
        if (Text::EqualsNoCase(value, "close"))
            _keepAlive = false;
    } else if (Text::EqualsNoCase(name, "Content-Length")) {
        // A second Content-Length is dropped, since two differing lengths would leave the client
        // unsure where the body ends.
        if (_sentContentLength)
            return;
        _sentContentLength = true;
        _responseBodySizeSelected = true;
    } else if (Text::EqualsNoCase(name, "Transfer-Encoding")) {
        // A handler that names a transfer coding frames the body itself: the size counts as
        // settled, _chunkedBody stays false and WriteBody passes its bytes through unchanged.
        // "identity" says nothing about the end of the body, so the choice stays open.
        if (!Text::EqualsNoCase(value, "identity"))
            _responseBodySizeSelected = true;
    } else if (Text::EqualsNoCase(name, "Content-Type")) {
        // Only the bare type gets the suffix. A value that already has parameters, such as the
        // error page's "text/html; charset=utf-8", does not match and stays as given.
        if (Text::EqualsNoCase(value, "text/html") || Text::EqualsNoCase(value, "text/plain") ||
            Text::EqualsNoCase(value, "application/json"))
            line_value += _shared.CharsetSuffix;
    }
    if (_headersSent)
        return;
    _responseHeaders.append(name).append(": ").append(line_value).append("\r\n");
}

void AspNetWorkerRequest::SendCalculatedContentLength(int64_t contentLength)
{
    SendUnknownResponseHeader("Content-Length", std::to_string(contentLength));
}

// Setting the flag here also makes a Connection line from the custom headers, which are added
// later, drop out as a duplicate.
void AspNetWorkerRequest::AddConnectionHeader()
{
    if (_sentConnection)
        return;
    _sentConnection = true;
    _responseHeaders.append(_keepAlive ? "Keep-Alive: timeout=10\r\n" : "Connection: close\r\n");
}

bool AspNetWorkerRequest::StatusAllowsBody() const noexcept
{
    return _verb != "HEAD" && _statusCode >= 200 && _statusCode != 204 && _statusCode != 304;
}

bool AspNetWorkerRequest::OnUnixSocket() const noexcept { return _socket && _socket->IsUnixSocket(); }

bool AspNetWorkerRequest::MayChunkBody() const noexcept
{
    // The unix socket's peer is the server's bridge, which reads chunks
    // whatever its client speaks and removes them for an HTTP/1.0 client;
    // an HTTP/1.0 peer on TCP cannot read them. A 101 is followed by a
    // tunnel.
    return (_protocol == "HTTP/1.1" || OnUnixSocket()) && StatusAllowsBody();
}

// Builds the head and settles the framing on the way. It appends to _responseHeaders and may set
// _chunkedBody, so it must run once per response; callers guard it with _headersSent.
std::vector<uint8_t> AspNetWorkerRequest::GetResponseHeaders()
{
    if (!_responseBodySizeSelected && MayChunkBody()) {
        // A body of unknown length goes in chunks, so that a worker that
        // dies in the middle of it leaves it visibly unfinished instead of
        // ending it with a close that looks like any other.
        _responseHeaders.append("Transfer-Encoding: chunked\r\n");
        // Set before the connection choice below, so a chunked body does not count as one of
        // unknown length and keep-alive can survive.
        _responseBodySizeSelected = true;
        _chunkedBody = true;
    }
    if (!_sentConnection) {
        // A 204 or 304 has no body, so nothing about its size is unknown.
        const bool noBody = _statusCode == 204 || _statusCode == 304;
        // Without a length or chunks only the close marks the end of the body. A 200 to an
        // HTTP/1.0 client on TCP with no Content-Length therefore gets "Connection: close".
        if (!_responseBodySizeSelected && !noBody)
            _keepAlive = false;
        AddConnectionHeader();
    }
    // This must happen while _headersSent is still false, or each of these lines would be
    // discarded.
    for (const auto& [name, value] : _shared.CustomHeaders)
        SendUnknownResponseHeader(name, value);
    // Toward the bridge the head is always HTTP/1.1, the version its
    // chunks belong to.
    std::string head = _protocol.empty() || OnUnixSocket() ? std::string("HTTP/1.1") : _protocol;
    if (_statusCode == 200)
        head += " 200 ";
    else
        head.append(" ").append(std::to_string(_statusCode)).append(" ");
    head += _statusDescription;
    head += "\r\nDate: " + NowHttpDate() + "\r\n";
    head += _responseHeaders;
    // The empty line ends the head; whatever follows it is body.
    head += "\r\n";
    // ISO-8859-1: every character of the head is one byte.
    return std::vector<uint8_t>(head.begin(), head.end());
}

// A missing socket, a failed write and a socket exception all become false, so callers have one
// failure to handle. They decide whether to mark the connection as lost.
bool AspNetWorkerRequest::WriteBytes(std::span<const uint8_t> bytes)
{
    try {
        return _socket && _socket->Write(bytes);
    } catch (const QelNetEngine::Sockets::QelBlockSocketIOException&) {
        return false;
    }
}

bool AspNetWorkerRequest::WriteBody(std::span<const uint8_t> bytes)
{
    if (!_chunkedBody)
        return WriteBytes(bytes);
    if (bytes.empty())
        return true;  // an empty chunk would end the body
    const std::string line = ChunkSizeLine(bytes.size());
    // Five bytes of body become one write of 10: "5" with CRLF, the data, and the closing CRLF.
    if (bytes.size() <= kCopiedChunk) {
        std::vector<uint8_t> chunk;
        chunk.reserve(line.size() + bytes.size() + 2);
        chunk.insert(chunk.end(), line.begin(), line.end());
        chunk.insert(chunk.end(), bytes.begin(), bytes.end());
        chunk.push_back('\r');
        chunk.push_back('\n');
        return WriteBytes(chunk);
    }
    // A large chunk is not copied: its framing goes in writes of its own,
    // corked so that a TCP peer gets full segments.
    const bool corked = _socket && _socket->Cork(true);
    // The first failed write stops the rest, so no later part of a chunk follows a gap.
    const bool ok = WriteBytes(AsBytes(line)) && WriteBytes(bytes) && WriteBytes(AsBytes("\r\n"));
    // The cork is released whether or not the writes succeeded, but only if it was set.
    if (corked)
        _socket->Cork(false);
    return ok;
}

void AspNetWorkerRequest::EndChunkedBody()
{
    // The last chunk states that the body is complete, so it is withheld once a failure has
    // cleared _isConnected; the client then sees an unfinished body.
    if (!_chunkedBody || _lastChunkSent || !_headersSent || !_isConnected)
        return;
    // Set before the write, so a failed attempt is not repeated by a later flush or by
    // EndOfRequest.
    _lastChunkSent = true;
    if (!WriteBytes(AsBytes("0\r\n\r\n")))
        _isConnected = false;
}

void AspNetWorkerRequest::SendHeaders()
{
    if (_headersSent)
        return;
    const std::vector<uint8_t> head = GetResponseHeaders();
    // Set after the head is built, because header lines are refused from here on, and before the
    // write, because a failed write may already have sent part of it. SendErrorPage then closes
    // instead of sending a second head.
    _headersSent = true;
    if (!WriteBytes(head)) {
        _isConnected = false;
        throw std::runtime_error("Sending the response head failed.");
    }
}

void AspNetWorkerRequest::SendResponseFromMemory(std::span<const uint8_t> data, int length)
{
    if (data.empty() || length < 1)
        return;
    SendHeaders();
    // The smaller of the two sizes is sent, so a length beyond the span cannot read past it; 10
    // bytes with length 4 send 4.
    if (!WriteBody(data.first(std::min(data.size(), static_cast<size_t>(length))))) {
        _isConnected = false;
        throw std::runtime_error("Sending the response body failed.");
    }
}

void AspNetWorkerRequest::SendResponseFromMemory(const void* data, int length)
{
    // A null pointer, a length below 1 or a lost socket throws here, whereas the span overload
    // silently ignores empty input.
    if (!data || length < 1 || !_socket || !_socket->IsConnected()) {
        _isConnected = _socket && _socket->IsConnected();
        throw std::runtime_error("");
    }
    SendResponseFromMemory(std::span(static_cast<const uint8_t*>(data), static_cast<size_t>(length)), length);
}

void AspNetWorkerRequest::SendResponseFromFile(const std::string& filename, int64_t offset, int64_t length)
{
    // The head is handed to SendFile together with the file range instead of going out through
    // SendHeaders first. It stays empty when the head was sent earlier.
    std::vector<uint8_t> head;
    if (!_headersSent) {
        head = GetResponseHeaders();
        _headersSent = true;
    }
    // The range is sent whole or the send fails, so its length is the
    // chunk's size.
    const bool chunk = _chunkedBody && length > 0;
    if (chunk) {
        const std::string line = ChunkSizeLine(static_cast<uint64_t>(length));
        head.insert(head.end(), line.begin(), line.end());
    }
    bool sent = false;
    try {
        // Negative values are ruled out before the casts, which would turn them into huge unsigned
        // sizes.
        sent = _socket && offset >= 0 && length >= 0 &&
               _socket->SendFile(head, filename, static_cast<size_t>(offset), static_cast<size_t>(length)) &&
               (!chunk || WriteBytes(AsBytes("\r\n")));
    } catch (const QelNetEngine::Sockets::QelBlockSocketIOException&) {
        sent = false;
    }
    if (!sent)
        throw std::runtime_error("Sending the file " + filename + " failed.");
}

void AspNetWorkerRequest::SendResponseFromFile(int handle, int64_t offset, int64_t length)
{
    if (!_isConnected)
        throw std::runtime_error("The client is no longer connected.");
    try {
        SendFromStream(handle, offset, length);
    } catch (...) {
        // Any failure marks the connection as lost, which keeps EndChunkedBody from declaring a
        // broken body complete.
        _isConnected = false;
        throw;
    }
}

void AspNetWorkerRequest::SendFromStream(int fd, int64_t offset, int64_t length)
{
    if (offset < 0 || length <= 0)
        return;
    SendHeaders();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("The stream cannot be read.");
    // The range is cut at the end of the file: offset 90000 and length 20000 in a file of 100000
    // bytes leave 10000. An offset past the end gives a negative length, and only the head goes
    // out.
    length = std::min<int64_t>(length, static_cast<int64_t>(st.st_size) - offset);
    std::vector<uint8_t> piece;
    while (length > 0) {
        // 100000 bytes go out as 49152, 49152 and 1696, each piece a chunk of its own when the
        // body is chunked.
        piece.resize(static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kStreamPiece))));
        // pread takes the offset as an argument, so the descriptor's own position does not move
        // for its owner.
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (n <= 0)
            break;
        if (!WriteBody(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)))) {
            _isConnected = false;
            throw std::runtime_error("Sending the stream failed.");
        }
        offset += n;
        length -= n;
    }
}

void AspNetWorkerRequest::FlushResponse(bool finalFlush)
{
    if (!_headersSent && _isConnected)
        SendHeaders();
    if (finalFlush) {
        // This has to precede CloseConnection, which clears _isConnected and would so suppress the
        // last chunk.
        EndChunkedBody();
        CloseConnection();
    }
}

void AspNetWorkerRequest::SetEndOfSendNotification(EndOfSendCallback callback) { _endSend_Callback = std::move(callback); }

void AspNetWorkerRequest::EndOfRequest()
{
    // The callback and the reader's close come before the closed check, so they also run when a
    // final flush or a redirect has already completed the request.
    if (_endSend_Callback)
        _endSend_Callback(*this);
    if (_ReqEntityReader)
        _ReqEntityReader->Close();
    if (_isRequestClosed)
        return;
    // A handler that wrote no body has not caused the head to be sent yet. If sending fails,
    // SendHeaders has cleared _isConnected, so the error is dropped and the closing steps still
    // run.
    if (!_headersSent && _isConnected) {
        try {
            SendHeaders();
        } catch (const std::exception&) {
        }
    }
    // The handler's response ended normally: a chunked body says so.
    EndChunkedBody();
    CloseConnection();
}

void AspNetWorkerRequest::CloseConnection()
{
    if (_isRequestClosed)
        return;
    // Set before the host is told, so repeated or nested calls return early and RequestCompleted
    // is called once per request.
    _isRequestClosed = true;
    _isConnected = false;
    _host.RequestCompleted(_reqdata, _keepAlive);
}

bool AspNetWorkerRequest::IsClientConnected()
{
    return _isConnected && _socket && _socket->IsConnected() &&
           !(_ReqEntityReader && _ReqEntityReader->ReaderSocketError());
}

void AspNetWorkerRequest::ProcessRequest()
{
    int code = 0;
    std::string html;
    try {
        std::string url = _urlPath;
        bool redirect = false;
        // The check gets the physical path of the requested URL and may extend url with a default
        // document; _urlPath must take the result before the runtime reads it through GetFilePath.
        _shared.DefaultPages.DefaultCheck(GetFilePathTranslated(), url, redirect);
        if (redirect) {
            DefaultPage::Redirect(*this, url);
            return;
        }
        _urlPath = url;
        _shared.Runtime.ProcessRequest(*this);
        return;
    } catch (const HttpException& e) {
        code = e.GetHttpCode();
        html = e.GetHtmlErrorMessage();
    } catch (...) {
        // Anything other than an HttpException is wrapped so that it can yield an HTML message
        // too, and is answered as 400.
        const HttpException wrapped(400, "Bad Request", std::current_exception());
        code = 400;
        html = wrapped.GetHtmlErrorMessage();
    }
    SendErrorPage(html, code);
}

void AspNetWorkerRequest::SendErrorPage(const std::string& htmlMessage, int httpCode)
{
    // Once part of a response went out, a page behind it would only
    // corrupt it: the connection ends instead.
    if (_headersSent || !_isConnected || _isRequestClosed) {
        CloseConnection();
        return;
    }
    try {
        const std::string message =
            htmlMessage.empty() ? AspNetHttpHeaders::PageFrame("<h2>The request failed.</h2>") : htmlMessage;
        std::string page(kPageOpening);
        if (_shared.ShowErrorDetails)
            page.append(kDetailsBefore).append(message).append(kDetailsAfter);
        page.append(kPageClosing);
        int status = 400;
        std::string description = "Bad Request";
        // Codes outside these four are answered as 400 Bad Request.
        switch (httpCode) {
        case 403: status = 403; description = "Forbidden"; break;
        case 408: status = 408; description = "Request Timeout"; break;
        case 500: status = 500; description = "Internal Server Error"; break;
        case 503: status = 503; description = "Service Unavailable"; break;
        default: break;
        }
        // What the failed request gathered does not belong to the page.
        _responseHeaders.clear();
        // The flags are reset along with the text; otherwise the page's own Connection and
        // Content-Length lines would be dropped as duplicates.
        _sentConnection = false;
        _sentContentLength = false;
        _responseBodySizeSelected = false;
        _keepAlive = false;
        SendStatus(status, description);
        // SendStatus has already added this line for 400, 500 and 503, and the repeat is ignored;
        // 403 and 408 get it here.
        SendUnknownResponseHeader("Connection", "close");
        SendUnknownResponseHeader("Content-Type", "text/html; charset=utf-8");
        // The exact size settles the framing, so the page is not chunked.
        SendUnknownResponseHeader("Content-Length", std::to_string(page.size()));
        SendResponseFromMemory(AsBytes(page), static_cast<int>(page.size()));
        FlushResponse(true);
    } catch (const std::exception&) {
        CloseConnection();
    }
}

}  // namespace QelAspd::AspxCore
