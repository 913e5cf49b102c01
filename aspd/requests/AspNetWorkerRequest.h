// One forwarded request as the hosting runtime sees it, and the writer of
// its response on the blocking socket. Built per request from the intake's
// record; it writes everything at once with blocking sends and keeps no
// body buffer of its own. The connection carries this one request: when
// the request ends the context closes it, whatever keep-alive says.
#pragma once

#include "aspd/hosting/SimpleWorkerRequest.h"
#include "aspd/requests/EntityReaders.h"
#include "aspd/requests/IAspxApplicationHost.h"
#include "aspd/requests/RequestData.h"
#include "aspd/requests/WorkerRequestShared.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QelAspd::AspxCore {

// A request that cannot become a worker request: answered with the
// status (400, or 501 for a transfer coding other than chunked) and closed.
class BadWorkerRequestError : public std::runtime_error {
public:
    BadWorkerRequestError(int status, const std::string& message) : std::runtime_error(message), Status(status) {}
    int Status;
};

class AspNetWorkerRequest final : public Hosting::SimpleWorkerRequest {
public:
    // 8 characters: headers that announce the platform and its version.
    static constexpr std::string_view HiddenHeaderPrefix = "X-AspNet";
    static constexpr std::string_view JsonAliasType = "text/json";
    static constexpr size_t kStreamPiece = 49152;
    // A chunk up to this size goes out with its framing in one write.
    static constexpr size_t kCopiedChunk = 16384;

    // Throws BadWorkerRequestError for a request it cannot describe.
    AspNetWorkerRequest(IAspxApplicationHostIn& host, std::shared_ptr<RequestData> reqdata);
    ~AspNetWorkerRequest() override;

    // A path whose first segment below the application's virtual path is
    // bin, App_Data or App_Code, in any letter case.
    static bool IsRefusedFolder(std::string_view path, std::string_view appVirtualPath);

    // Runs the request through the runtime and answers a failure with an
    // error page (or, once the head went out, by closing the connection).
    void ProcessRequest();

    // ---- request side ----
    int64_t GetConnectionID() override;
    std::string GetUriPath() override;
    int GetRemotePort() override { return _remotePort; }
    std::string GetRemoteAddress() override { return _remoteAddress; }
    std::string GetRawUrl() override;
    std::string GetQueryString() override { return _queryString; }
    int GetLocalPort() override { return _localPort; }
    std::string GetLocalAddress() override { return _localAddress; }
    std::string GetHttpVersion() override { return _protocol; }
    std::string GetHttpVerbName() override { return _verb; }
    int ReadEntityBody(std::span<uint8_t> buffer, int size) override;
    int ReadEntityBody(std::span<uint8_t> buffer, int offset, int size) override;
    std::string MapPath(const std::string& path) override;
    bool IsSecure() override { return _isHttps; }
    bool IsEntireEntityBodyPreloaded() override;
    HeaderPairs GetUnknownRequestHeaders() override;
    std::optional<std::string> GetUnknownRequestHeader(const std::string& name) override;
    std::optional<std::string> GetServerVariable(const std::string& name) override;
    std::string GetServerName() override;
    std::string GetRemoteName() override { return GetRemoteAddress(); }
    std::optional<std::vector<uint8_t>> GetQueryStringRawBytes() override;
    std::optional<std::vector<uint8_t>> GetPreloadedEntityBody() override;
    std::string GetPathInfo() override { return _pathInfo; }
    std::optional<std::string> GetKnownRequestHeader(int index) override;
    std::string GetFilePathTranslated() override;
    std::string GetFilePath() override { return _urlPath; }
    std::string GetAppPathTranslated() override { return _shared.AppPhysicalPath; }
    std::string GetAppPath() override { return _shared.AppVirtualPath; }
    std::string DoMapPath(const std::string& path);

    // ---- response side ----
    void SendStatus(int statusCode, const std::string& statusDescription) override;
    void SendKnownResponseHeader(int index, const std::string& value) override;
    void SendUnknownResponseHeader(const std::string& name, const std::string& value) override;
    void SendCalculatedContentLength(int64_t contentLength) override;
    std::vector<uint8_t> GetResponseHeaders();
    void AddConnectionHeader();
    void SendHeaders();
    void SendResponseFromMemory(std::span<const uint8_t> data, int length) override;
    void SendResponseFromMemory(const void* data, int length) override;
    void SendResponseFromFile(const std::string& filename, int64_t offset, int64_t length) override;
    void SendResponseFromFile(int handle, int64_t offset, int64_t length) override;
    // A range of an open descriptor, in pieces; the descriptor stays open.
    void SendFromStream(int fd, int64_t offset, int64_t length);
    void FlushResponse(bool finalFlush) override;
    void SetEndOfSendNotification(EndOfSendCallback callback) override;
    void EndOfRequest() override;
    void CloseConnection() override;
    bool HeadersSent() override { return _headersSent; }
    bool IsClientConnected() override;

    int StatusCode() const noexcept { return _statusCode; }
    bool KeepAlive() const noexcept { return _keepAlive; }

private:
    void ApplyForwardedHeaders();
    void SetPath();
    void SetBodyReader();
    void SendErrorPage(const std::string& htmlMessage, int httpCode);
    bool WriteBytes(std::span<const uint8_t> bytes);
    // Whether the response may carry a body at all (not for HEAD, 1xx,
    // 204 or 304), and whether one of unknown length may go in chunks.
    bool StatusAllowsBody() const noexcept;
    bool MayChunkBody() const noexcept;
    // The connection is the server bridge's, over the worker's unix socket.
    bool OnUnixSocket() const noexcept;
    // Body bytes as they go on the wire: one chunk each when chunked.
    bool WriteBody(std::span<const uint8_t> bytes);
    // The last chunk of a chunked body that ended normally (once).
    void EndChunkedBody();

    IAspxApplicationHostIn& _host;
    WorkerRequestShared& _shared;
    EndOfSendCallback _endSend_Callback;
    QelCommon::RequestHttpHeader* _serverVariables = nullptr;
    std::string _urlPath;
    std::string _pathInfo;
    std::string _verb;
    std::string _protocol;
    std::string _queryString;
    bool _keepAlive = true;
    std::string _responseHeaders;
    std::string _remoteAddress = "0.0.0.0";
    int _remotePort = 1024;
    int _localPort = 80;
    std::string _localAddress = "0.0.0.0";
    int _statusCode = 200;
    std::string _statusDescription = "OK";
    bool _headersSent = false;
    std::optional<HeaderPairs> _unknownHeaders;
    bool _responseBodySizeSelected = false;
    bool _sentContentLength = false;
    bool _sentConnection = false;
    // The worker chose chunked coding for a body of unknown length, so its
    // end is said rather than implied by the close.
    bool _chunkedBody = false;
    bool _lastChunkSent = false;
    bool _isHttps = false;
    bool _isConnected = true;
    bool _isRequestClosed = false;
    std::unique_ptr<IRequestEntityReader> _ReqEntityReader;
    std::shared_ptr<RequestData> _reqdata;
    std::shared_ptr<QelNetEngine::Sockets::QelBlockSocket> _socket;
};

}  // namespace QelAspd::AspxCore
