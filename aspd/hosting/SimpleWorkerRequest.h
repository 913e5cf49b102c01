// The runtime's view of one request: everything it reads about the
// request and every way it writes the response goes through these
// operations. This base serves a request made inside the process (a page
// and a query, the body written to a text sink); a server derives from it
// and answers a real connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelAspd::Hosting {

class SimpleWorkerRequest {
public:
    using EndOfSendCallback = std::function<void(SimpleWorkerRequest&)>;
    using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

    // page: the path below the application; output: receives the body (may
    // be null: the body is dropped).
    SimpleWorkerRequest(std::string page, std::string query, std::string* output);
    virtual ~SimpleWorkerRequest() = default;
    SimpleWorkerRequest(const SimpleWorkerRequest&) = delete;
    SimpleWorkerRequest& operator=(const SimpleWorkerRequest&) = delete;

    virtual int64_t GetConnectionID();
    virtual void SendUnknownResponseHeader(const std::string& name, const std::string& value);
    virtual void SendStatus(int statusCode, const std::string& statusDescription);
    virtual void SendResponseFromMemory(std::span<const uint8_t> data, int length);
    virtual void SendResponseFromFile(const std::string& filename, int64_t offset, int64_t length);
    virtual void SendResponseFromFile(int handle, int64_t offset, int64_t length);
    virtual void SendKnownResponseHeader(int index, const std::string& value);
    virtual std::string GetUriPath();
    virtual int GetRemotePort();
    virtual std::string GetRemoteAddress();
    virtual std::string GetRawUrl();
    virtual std::string GetQueryString();
    virtual int GetLocalPort();
    virtual std::string GetLocalAddress();
    virtual std::string GetHttpVersion();
    virtual std::string GetHttpVerbName();
    virtual void FlushResponse(bool finalFlush);
    virtual void EndOfRequest();
    virtual void SetEndOfSendNotification(EndOfSendCallback callback);
    virtual void SendResponseFromMemory(const void* data, int length);
    virtual void SendCalculatedContentLength(int64_t contentLength);
    virtual int ReadEntityBody(std::span<uint8_t> buffer, int size);
    virtual int ReadEntityBody(std::span<uint8_t> buffer, int offset, int size);
    // The physical path of a virtual path.
    virtual std::string MapPath(const std::string& path);
    virtual bool IsSecure();
    virtual bool IsEntireEntityBodyPreloaded();
    virtual bool IsClientConnected();
    virtual bool HeadersSent();
    virtual HeaderPairs GetUnknownRequestHeaders();
    virtual std::optional<std::string> GetUnknownRequestHeader(const std::string& name);
    virtual std::optional<std::string> GetServerVariable(const std::string& name);
    virtual std::string GetServerName();
    virtual std::string GetRemoteName();
    virtual std::optional<std::vector<uint8_t>> GetQueryStringRawBytes();
    virtual std::optional<std::vector<uint8_t>> GetPreloadedEntityBody();
    virtual std::string GetPathInfo();
    virtual std::optional<std::string> GetKnownRequestHeader(int index);
    virtual std::string GetFilePathTranslated();
    virtual std::string GetFilePath();
    virtual std::string GetAppPathTranslated();
    virtual std::string GetAppPath();
    virtual void CloseConnection();

protected:
    SimpleWorkerRequest() = default;

private:
    std::string _page;
    std::string _query;
    std::string* _output = nullptr;
    EndOfSendCallback _endOfSend;
};

}  // namespace QelAspd::Hosting
