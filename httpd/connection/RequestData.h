// One parsed request of the main server: the request line's parts, the
// header table, the framing of its body and the access-log record.
#pragma once

#include "httpd/connection/FileStat.h"

#include "common/QelNetAddress.h"
#include "common/RequestHttpHeader.h"
#include "httpd/logging/AccessLogInfo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

// A request that must be refused with 400 and a closed connection.
class BadRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RequestData {
public:
    std::string Method;
    QelCommon::RequestHttpHeader Headers;
    std::unique_ptr<Log::AccessLogInfo> AccessLogRecord;
    std::vector<uint8_t> FirstLine;
    std::optional<std::vector<uint8_t>> RewrittenFirstLine;
    std::string RawUrlPath;
    std::optional<std::vector<uint8_t>> QueryBytes;
    std::string Path;
    std::string MappedPath;
    std::string QueryString;
    std::string Protocol;
    std::optional<std::string> Host;
    std::string PhysicalFile;
    // PhysicalFile's stat from the URL map: the static worker stats no more.
    std::optional<FileStat> PhysicalStat;
    std::string PathInfo;
    // The URL map's stat of this path was refused: the path and the errno.
    std::string RefusedFile;
    int RefusedError = 0;
    int64_t ContentLength = 0;
    int64_t IfModifiedSince = -1;
    int32_t Port = 0;
    int32_t HeadersOffset = 0;
    int32_t HeadLength = 0;
    bool KeepAlive = true;
    bool Upgrade = false;
    bool IsHttp11 = true;
    // The request announces a body in Transfer-Encoding: its end is not
    // known here, so the connection closes after the answer.
    bool HasTransferEncoding = false;
    // Set by a responder that read the whole body; otherwise a request with
    // a body closes its connection after the answer, so body bytes are never
    // read as the next request.
    bool BodyRead = false;

    // Parses the header block buffer[offset, offset + size). Throws
    // BadRequestError when the block is malformed or the framing is
    // ambiguous: Content-Length that is not all digits or does not fit,
    // or Content-Length together with Transfer-Encoding.
    void ParseHttpHeader(std::span<const uint8_t> buffer, int offset, int size);
    // Back to the state of a new request, keeping the memory of its strings
    // and tables for the connection's next request.
    void Clear();

    // "Host" value: host without brackets; port from the text after the
    // closing bracket or the last ':' (0 when absent or out of range).
    static void ParseHost(std::string_view value, std::string& host, int32_t& port);

    Log::AccessLogInfo& AccessLog() { return *AccessLogRecord; }
    bool Have_100_Continue() const;
    std::optional<std::string> RangeValue() const;
    std::optional<std::string> Etag() const;
    bool RequestCanGZip() const;
    // Seconds since 1970 UTC of "If-Modified-Since"; 0 when absent or bad.
    int64_t LastModifyTime();

    static std::string GetEtag(std::string_view value);
    // True only for a "gzip" item whose q-value, when given, is above 0.
    static bool GetCanGzip(std::string_view value);

    // The client's "X-Real-IP" stands only when the peer is a loopback
    // address (a local front proxy); otherwise the peer's address replaces
    // it, so a client cannot choose the address it is logged and filtered
    // under.
    void ApplyRealIp(const QelCommon::QelNetAddress& peer);
    static bool IsLoopback(const QelCommon::QelNetAddress& peer) noexcept;
};

}  // namespace QelHttpd
