// Answers a GET for an existing static file of a site: 304, 200 from the
// memory cache, 200 from disk (whole, or gzip-compressed on the fly), 206
// for one byte range, 204 for an empty file, 404 when the file's properties
// cannot be read or it is gone, 403 when it cannot be opened for want of
// permission, 500 when it cannot be opened otherwise or reads short, 416
// for a bad range, and .flv/.f4v with offsets in the query string. What an
// answer from disk says of the file (length, tag, bytes) comes from the
// descriptor that was opened. One worker per request at a time; it owns the context from
// Parse on and ends it with RequestContext::ToNext or by closing and freeing
// it. A worker whose answer went out whole is kept by its connection for
// the connection's next file.
#pragma once

#include "httpd/connection/RequestContext.h"
#include "httpd/logging/AccessLogInfo.h"
#include "httpd/sites/SiteHostManager.h"
#include "httpd/static/StaticFileBuffer.h"
#include "httpd/static/StaticFileDescriptors.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

class HtmlFileWorker : public std::enable_shared_from_this<HtmlFileWorker> {
public:
    using UtcTime = std::chrono::sys_seconds;

    explicit HtmlFileWorker(const SiteHostManager& site);
    HtmlFileWorker(const HtmlFileWorker&) = delete;
    // The worker the connection kept from its last file, set up for
    // `site`, else a new one.
    static std::shared_ptr<HtmlFileWorker> For(const SiteHostManager& site, RequestContext& ctx);
    HtmlFileWorker& operator=(const HtmlFileWorker&) = delete;

    // Takes over the context. Exceptions raised before a send starts reach
    // the caller (which answers 500); the context is then still its to end.
    // The worker keeps itself alive through its pending sends, so the
    // caller may drop its own reference right after the call.
    void Parse(const std::shared_ptr<RequestContext>& ctx);

private:
    void RealParse();
    // The answer for the file `stat` describes. file: the file already
    // opened for this request, whose own stat `stat` is, or none; a file
    // opened here that is not the one `stat` describes (replaced since)
    // decides the answer afresh, once.
    void Decide(const FileStat& stat, StaticFileDescriptors::Opened file);
    void DoSendFile(const StaticFileDescriptors::Shared& file, int64_t size, const std::string& ext,
                    const std::string& etag, UtcTime lastModified);
    // Logs the record with status and sends the head in _head and the
    // file's range; a small range that reads short is answered 500.
    void RealSendFile(const StaticFileDescriptors::Shared& file, int64_t offset, int64_t length, int32_t status);
    // 503 with "Connection: close", logged: no descriptor for the file.
    void AnswerOutOfDescriptors();
    // The file could not be opened (errno): 403 refused, 404 gone, 503 out
    // of descriptors, else 500; logged, with a throttled system-log line.
    void AnswerUnservable(int error);
    // The file read short before the head went out: 500, logged likewise.
    void AnswerReadShort(int64_t length);
    // .flv/.f4v with start and end offsets in the query string.
    bool ParseFlv(const std::string& ext);
    static std::vector<uint8_t> FlvHttpHandle(std::string_view ext, int64_t length, bool keepAlive);
    // If-None-Match alone when present, else If-Modified-Since.
    bool NotModified(const std::string& etag, int64_t mtime);
    // The 200 for this request would be gzip-encoded (from the cache or on
    // the fly).
    bool WouldGzip(int64_t size, const std::string& ext) const;
    // True without If-Range; a tag matches strongly, a date only exactly.
    bool IfRangeMatches(const std::string& etag, UtcTime lastModified) const;
    // Moves the access-log record out of the request with the status that
    // is about to be sent, so no completion can free it underneath.
    std::unique_ptr<Log::AccessLogInfo> TakeLog(int32_t status);
    void SendThenClose(std::vector<uint8_t> bytes, uint32_t timeoutSec, int32_t status);
    // Keep-alive after a good send, else close; drops the context.
    std::span<const uint8_t> Body(std::span<const uint8_t> body) const;
    void Complete(bool ok);
    void CloseAndFree();

    // Back to the state of a new worker for `site`.
    void Setup(const SiteHostManager& site);

    std::shared_ptr<RequestContext> _context;
    std::optional<std::string> _rangeValue;
    // The site's lines and name; read only while Parse runs (the router
    // holds the site).
    std::span<const std::string> _headerLines;
    std::string_view _siteName;
    // The head of the answer in flight; its memory serves the next answer.
    std::vector<uint8_t> _head;
    // What the send of a cached file needs until it completes.
    Httpd::StaticFileBuffer::Entry _cacheEntry;
    std::unique_ptr<Log::AccessLogInfo> _record;
    bool _sendStarted = false;
    // HEAD: the same head as GET, without its body.
    bool _headOnly = false;
    bool _gzipAllowed = false;
    bool _rangeMode = false;
    bool _keepAlive = true;
};

}  // namespace QelHttpd
