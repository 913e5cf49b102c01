/*
 * Serves one static file per Parse call, picking between cached, compressed, partial, seeked-video
 * and error answers. RealParse gets the file's stat, and Decide tries the choices in order: empty
 * file, video offsets, unchanged copy, memory cache, then an opened file passed to DoSendFile and
 * RealSendFile. Sends are asynchronous, so their callbacks hold a shared pointer to the worker. A
 * send ends in Complete, which passes the connection on or closes it, or, for errors and empty
 * files, in CloseAndFree.
 */
#include "httpd/static/HtmlFileWorker.h"

#include "common/HttpRange.h"
#include "common/QelFuncs.h"
#include "httpd/base/HttpdText.h"
#include "httpd/connection/CannedAnswer.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/logging/AccessLogInfo.h"
#include "httpd/logging/ThrottledSysLog.h"
#include "httpd/static/Mime.h"
#include "httpd/static/StaticFileBuffer.h"
#include "httpd/static/StaticFileDescriptors.h"

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

namespace QelHttpd {

namespace {

using Handles = Httpd::HttpdHttpHandles;
using Bytes = std::vector<uint8_t>;

// RealSendFile reads bodies up to this size into memory; longer ones go out through SendFileAsync.
// Decide uses the same bound to choose between a kept and a briefly opened descriptor.
constexpr int64_t kMaxInMemorySend = 16384;
// Compression on the fly covers files of 4096 to 5242879 bytes, both ends included.
constexpr int64_t kMinZipSize = 4096;
constexpr int64_t kMaxZipSize = 0x4FFFFF;
// The 404 of a file whose properties cannot be had, or that is gone.
constexpr std::string_view kNoProperties = "Failed to obtain file properties.";

// An RFC 1123 date in GMT as seconds since 1970; absent when it is not one.
std::optional<int64_t> ParseHttpDate(std::string_view value)
{
    // Copied because strptime needs a terminated string, which a view does not promise.
    const std::string text(HttpdText::TrimChars(value, " \t"));
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    // The format stops after the seconds, so the zone is checked by hand: a missing zone or
    // "+0100" is refused.
    if (!rest || HttpdText::ToLower(HttpdText::TrimChars(rest, " \t")) != "gmt")
        return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the server's own zone.
    return static_cast<int64_t>(timegm(&tm));
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The string starts out filled with quotes, so the closing one is already in place once the
// opening and the tag are copied over it. A weak tag ab has 3 + 2 + 1 = 6 characters: W/"ab".
std::string Quoted(std::string_view tag, bool weak = false)
{
    const std::string_view open = weak ? "W/\"" : "\"";
    std::string s(open.size() + tag.size() + 1, '"');
    std::copy(open.begin(), open.end(), s.begin());
    std::copy(tag.begin(), tag.end(), s.begin() + static_cast<std::ptrdiff_t>(open.size()));
    return s;
}

}  // namespace

HtmlFileWorker::HtmlFileWorker(const SiteHostManager& site) { Setup(site); }

// Runs for new and reused workers alike, so state left by the last request cannot leak into the
// next. _headOnly is missing here because Parse sets it, and _head keeps its memory for reuse.
void HtmlFileWorker::Setup(const SiteHostManager& site)
{
    _context.reset();
    _rangeValue.reset();
    _cacheEntry.reset();
    _record.reset();
    _headerLines = site.StaticHeaderLines();
    _siteName = site.SiteName();
    _sendStarted = false;
    _gzipAllowed = site.UseGZip();
    _rangeMode = false;
    _keepAlive = true;
}

// Takes back the worker that Complete stored in the context. It still carries the flags of its
// last request, hence the Setup before it is returned.
std::shared_ptr<HtmlFileWorker> HtmlFileWorker::For(const SiteHostManager& site, RequestContext& ctx)
{
    auto worker = ctx.TakeStaticWorker();
    if (!worker)
        return std::make_shared<HtmlFileWorker>(site);
    worker->Setup(site);
    return worker;
}

void HtmlFileWorker::Parse(const std::shared_ptr<RequestContext>& ctx)
{
    _context = ctx;
    RequestData& req = *ctx->Request();
    // Only ever narrows the site's setting, so Setup has to run before each Parse: a false left
    // from the last request would otherwise stay.
    _gzipAllowed = _gzipAllowed && req.RequestCanGZip();
    _rangeValue = req.RangeValue();
    _rangeMode = _rangeValue.has_value();
    _keepAlive = ctx->WillKeepAlive();
    _headOnly = req.Method == "HEAD";
    RealParse();
}

// Gives null when the request has no record or it was taken before, so callers test the result. A
// second call for one request therefore logs nothing.
std::unique_ptr<Log::AccessLogInfo> HtmlFileWorker::TakeLog(int32_t status)
{
    auto record = std::move(_context->Request()->AccessLogRecord);
    if (record)
        record->Status = status;
    return record;
}

// Resetting _context makes a second call do nothing.
void HtmlFileWorker::CloseAndFree()
{
    if (!_context)
        return;
    _context->Socket()->Close();
    _context->Free();
    _context.reset();
}

// The head is built from the real body size before this is applied, so a HEAD answer still states
// the length a GET would have.
std::span<const uint8_t> HtmlFileWorker::Body(std::span<const uint8_t> body) const
{
    return _headOnly ? std::span<const uint8_t>() : body;
}

// A failed send closes the connection even when keep-alive was agreed: the client may hold part of
// an answer and could not tell where the next one starts.
void HtmlFileWorker::Complete(bool ok)
{
    if (!_context)
        return;
    if (ok && _keepAlive) {
        // Moved to a local because the worker may be set up for another request during ToNext, and
        // _context would then belong to that one.
        auto ctx = std::move(_context);
        // Done with this answer: the next file of the connection may use
        // this worker, even inside ToNext. Nothing here runs after it.
        ctx->KeepStaticWorker(shared_from_this());
        ctx->ToNext();
    } else {
        CloseAndFree();
    }
}

// Closes the connection whether or not the send succeeded. The callback owns the buffer and the
// record, so both last until the send completes.
void HtmlFileWorker::SendThenClose(Bytes bytes, uint32_t timeoutSec, int32_t status)
{
    auto record = TakeLog(status);
    auto self = shared_from_this();
    bytes.resize(AnswerSize(_context->Request()->Method, bytes));
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    _context->Socket()->SendAsync(*shared, timeoutSec,
                                  [self, shared, record = std::move(record)](bool) mutable {
                                      self->CloseAndFree();
                                      if (record)
                                          record->Output();
                                  });
}

void HtmlFileWorker::RealParse()
{
    RequestData& req = *_context->Request();
    // The URL map's stat of this file, taken for this request; a file
    // that came by another road is stat'ed here.
    if (!req.PhysicalStat)
        req.PhysicalStat = FileStat::Of(req.PhysicalFile);
    if (!req.PhysicalStat) {
        SendThenClose(Handles::NotFoundMsg(kNoProperties), 5, 404);
        return;
    }
    // No descriptor is open yet; Decide opens one only if no earlier choice answers the request.
    Decide(*req.PhysicalStat, {});
}

void HtmlFileWorker::Decide(const FileStat& stat, StaticFileDescriptors::Opened file)
{
    RequestData& req = *_context->Request();
    const std::string& path = req.PhysicalFile;
    const long mtime = static_cast<long>(stat.MtimeSec);
    const long size = static_cast<long>(stat.Size);
    // Tested before ranges and the cache, since an empty file has no byte that a range could name.
    if (size <= 0) {
        const auto fixed = Handles::NoContent();
        SendThenClose(Bytes(fixed.begin(), fixed.end()), 5, 204);
        return;
    }
    const UtcTime lastModified{std::chrono::seconds(mtime)};
    const std::string ext = HttpdText::ToLower(QelCommon::QelFuncs::FileExtView(path));

    // Comes before the conditional and range checks, so a request with offsets gets its cut
    // whatever If-None-Match or Range say. False means there were no usable offsets, and the file
    // goes on like any other.
    if ((ext == "flv" || ext == "f4v") && ParseFlv(ext))
        return;

    // Made from size and mtime alone, so the file need not be opened to compare tags or look in
    // the cache.
    const std::string etag = Httpd::StaticFileBuffer::CreateEtag(size, mtime);

    // WouldGzip tells the 304 builder whether the full answer would have been compressed. Range
    // requests skip this test and the cache lookup below.
    if (!_rangeMode && NotModified(etag, mtime)) {
        auto record = TakeLog(304);
        auto head = std::make_shared<Bytes>(
            Handles::CreateHttpHandle304(etag, lastModified, _keepAlive, _headerLines, WouldGzip(size, ext)));
        auto self = shared_from_this();
        _context->Socket()->SendAsync(*head, 10, [self, head, record = std::move(record)](bool ok) mutable {
            if (record)
                record->Output();
            self->Complete(ok);
        });
        return;
    }

    if (!_rangeMode) {
        if (auto entry = Httpd::StaticFileBuffer::Get(path, etag)) {
            // An entry without a gzip copy is sent plain even to a client that accepts gzip.
            const bool gzip = _gzipAllowed && entry->HasGzip();
            const Bytes& body = gzip ? entry->gzipData : entry->data;
            // A compressed body differs from the file's bytes: its tag is weak.
            const std::string tag = gzip ? Quoted(etag, true) : Quoted(etag);
            Handles::CreateHttpHandle_200(_head, entry->contentType, static_cast<int64_t>(body.size()), tag,
                                          entry->lastModified, _keepAlive, gzip, _headerLines);
            _record = TakeLog(200);
            if (_record)
                _record->SetEndTime();
            // The body span points into the entry, so the member holds the entry until the
            // callback drops it.
            _cacheEntry = std::move(entry);
            auto self = shared_from_this();
            _sendStarted = true;
            _context->Socket()->SendAsync(_head, Body(body), 10, [self](bool ok) {
                self->_cacheEntry.reset();
                if (self->_record) {
                    self->_record->Output();
                    Log::AccessLogInfo::Recycle(std::move(self->_record));
                }
                self->Complete(ok);
            });
            return;
        }
    }

    if (!file) {
        // Large files through this loop's kept descriptors; small ones are
        // read whole and closed before anything waits.
        int error = 0;
        file = size > kMaxInMemorySend ? StaticFileDescriptors::Open(path, stat, &error)
                                       : StaticFileDescriptors::OpenBriefly(path, &error);
        if (!file) {
            AnswerUnservable(error);
            return;
        }
        if (!file.Stat.SameFile(stat)) {
            // Replaced between the URL map's stat and the open: the answer
            // is decided afresh, once, from the file that was opened.
            req.PhysicalStat = file.Stat;
            const FileStat opened = file.Stat;
            // Size, tag and date are worked out again from the new stat. The recursion stops
            // there, because file is now set and this block is skipped.
            Decide(opened, std::move(file));
            return;
        }
    }

    // Range requests fill the cache here too, although they skip the lookup above.
    if (size >= Httpd::StaticFileBuffer::MinFileSize && size <= Httpd::StaticFileBuffer::MaxFileSize)
        Httpd::StaticFileBuffer::Add(etag, path, ext, mtime, size, file.File->Get(), req.MappedPath);
    DoSendFile(file.File, size, ext, etag, lastModified);
}

bool HtmlFileWorker::NotModified(const std::string& etag, int64_t mtime)
{
    RequestData& req = *_context->Request();
    // If-None-Match decides alone when present; the date only without it.
    if (const auto inm = req.Headers.Item("If-None-Match")) {
        // A list of tags, or a value with a colon, is not taken apart; it counts as changed and
        // the file is sent in full.
        if (inm->find(',') != std::string_view::npos || inm->find(':') != std::string_view::npos)
            return false;
        return RequestData::GetEtag(*inm) == etag;
    }
    const int64_t since = req.LastModifyTime();
    // Equality, not "at least": with an mtime of 1000, a date of 1000 gives 304 and 1001 the full
    // file.
    return since > 0 && since == mtime;
}

bool HtmlFileWorker::WouldGzip(int64_t size, const std::string& ext) const
{
    // The cache holds a gzip copy for exactly these sizes of its range too.
    return _gzipAllowed && size >= kMinZipSize && size <= kMaxZipSize && Httpd::StaticFileBuffer::FileCanZip(ext);
}

// False makes DoSendFile ignore the range and send the whole file with 200, so a client never
// joins pieces of two versions. A date that does not parse counts as no match.
bool HtmlFileWorker::IfRangeMatches(const std::string& etag, UtcTime lastModified) const
{
    const auto v = _context->Request()->Headers.Item("If-Range");
    if (!v)
        return true;
    const std::string_view value = HttpdText::TrimChars(*v, " \t");
    if (value.starts_with("\"") || value.starts_with("W/"))
        return value == Quoted(etag);  // strong comparison: a weak tag never matches
    const auto date = ParseHttpDate(value);
    return date && *date == lastModified.time_since_epoch().count();
}

void HtmlFileWorker::DoSendFile(const StaticFileDescriptors::Shared& file, int64_t size, const std::string& ext,
                                const std::string& etag, UtcTime lastModified)
{
    const std::string contentType(Httpd::Mime::HttpContentTypeFromFileExt(ext));
    if (_rangeMode && IfRangeMatches(etag, lastModified)) {
        int64_t start = 0, length = 0, start2 = 0, length2 = 0;
        try {
            QelCommon::HttpRange::Parse(size, *_rangeValue, start, length, start2, length2);
        } catch (const QelCommon::HttpRangeException&) {
            const auto fixed = Handles::HttpHandle_416();
            SendThenClose(Bytes(fixed.begin(), fixed.end()), 10, 416);
            return;
        }
        // A range counts the file's own bytes, so this answer is never compressed and carries the
        // strong tag.
        const std::string head = Handles::CreateHttpHandle_206(contentType, start, length, size, Quoted(etag),
                                                               lastModified, _keepAlive, _headerLines);
        _head.assign(head.begin(), head.end());
        RealSendFile(file, start, length, 206);
        return;
    }

    // Compressed as a whole in memory, because the head must state the compressed length before
    // any body byte leaves.
    if (WouldGzip(size, ext)) {
        // Read whole before the head goes out: a short read is answered.
        auto raw = Httpd::ReadFilePrefix(file->Get(), size);
        if (!raw) {
            AnswerReadShort(size);
            return;
        }
        std::optional<Bytes> zipped;
        try {
            zipped = QelCommon::QelFuncs::GZipCompress(*raw);
        } catch (const std::exception&) {
            // A failed compression is no error for the client: control falls through to the plain
            // 200 below. RealSendFile reads at explicit offsets, so the read above does not
            // disturb it.
            zipped.reset();
        }
        if (zipped) {
            auto body = std::make_shared<Bytes>(std::move(*zipped));
            auto head = std::make_shared<Bytes>(Handles::CreateHttpHandle_200(
                contentType, static_cast<int64_t>(body->size()), Quoted(etag, true), lastModified, _keepAlive, true,
                _headerLines));
            if (auto record = TakeLog(200))
                record->Output();
            auto self = shared_from_this();
            _sendStarted = true;
            _context->Socket()->SendAsync(*head, Body(*body), 15,
                                          [self, head, body](bool ok) { self->Complete(ok); });
            return;
        }
    }

    Handles::CreateHttpHandle_200(_head, contentType, size, Quoted(etag), lastModified, _keepAlive, false,
                                  _headerLines);
    RealSendFile(file, 0, size, 200);
}

void HtmlFileWorker::RealSendFile(const StaticFileDescriptors::Shared& file, int64_t offset, int64_t length,
                                  int32_t status)
{
    // One request gets one head; a second call would put another answer into the same stream.
    if (_sendStarted)
        return;
    _sendStarted = true;
    auto self = shared_from_this();
    // Output as the send starts, the outcome being known by then; before
    // it, since a send that completes at once may already run the
    // connection's next request.
    const auto output = [this](int32_t sent) {
        if (auto record = TakeLog(sent)) {
            record->Output();
            Log::AccessLogInfo::Recycle(std::move(record));
        }
    };
    // Leaves before the file is read, so a HEAD costs no disk read here.
    if (_headOnly) {
        output(status);
        _context->Socket()->SendAsync(_head, 10, [self](bool ok) { self->Complete(ok); });
        return;
    }
    if (length > kMaxInMemorySend) {
        // A file that ends before the range does is a cut: the send
        // completes with false and the connection closes, its record
        // keeping the status whose head went out.
        output(status);
        _context->Socket()->SendFileAsync(_head, file, offset, length, 30, [self](bool ok) { self->Complete(ok); });
        return;
    }
    // pread may return less than asked, so the loop goes on at offset + got and retries after a
    // signal. Zero means the file ended early.
    auto body = std::make_shared<Bytes>(static_cast<size_t>(length));
    int64_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(file->Get(), body->data() + got, static_cast<size_t>(length - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    // output has not run yet, so the record is still in the request and AnswerReadShort can log it
    // with 500.
    if (got < length) {
        AnswerReadShort(length);
        return;
    }
    output(status);
    _context->Socket()->SendAsync(_head, *body, 10, [self, body](bool ok) { self->Complete(ok); });
}

void HtmlFileWorker::AnswerOutOfDescriptors()
{
    const auto answer = ConnectionLimit::OverCapResponse();
    _keepAlive = false;
    SendThenClose(Bytes(answer.begin(), answer.end()), 5, 503);
}

void HtmlFileWorker::AnswerUnservable(int error)
{
    // This case leaves early and writes no system-log line.
    if (StaticFileDescriptors::OutOfDescriptors(error)) {
        AnswerOutOfDescriptors();
        return;
    }
    int status = 500;
    Bytes page;
    if (error == EACCES || error == EPERM) {
        status = 403;
        const auto fixed = Handles::HttpHandle_403();
        page.assign(fixed.begin(), fixed.end());
    } else if (error == ENOENT || error == ENOTDIR || error == EISDIR) {
        // Gone since the URL map found it: as a failed stat.
        status = 404;
        page = Handles::NotFoundMsg(kNoProperties);
    } else {
        page = Handles::Error500(Handles::InternalErrorText);
    }
    ThrottledSysLog::FileFailed(_siteName, _context->Request()->PhysicalFile,
                                std::string(std::strerror(error)) + "; answered " + std::to_string(status));
    _keepAlive = false;
    SendThenClose(std::move(page), 5, status);
}

// Usable only while no head has gone out, since it sends a complete answer of its own.
void HtmlFileWorker::AnswerReadShort(int64_t length)
{
    ThrottledSysLog::FileFailed(_siteName, _context->Request()->PhysicalFile,
                                "it read short of its " + std::to_string(length) + " bytes; answered 500");
    _keepAlive = false;
    SendThenClose(Handles::Error500(Handles::InternalErrorText), 5, 500);
}

// Written by hand rather than by the shared 200 builder, so it carries no tag, no date and none of
// the site's header lines.
std::vector<uint8_t> HtmlFileWorker::FlvHttpHandle(std::string_view ext, int64_t length, bool keepAlive)
{
    std::string type = ext == "f4v"   ? "video/x-f4v"
                       : ext == "flv" ? "video/x-flv"
                                      : std::string(Httpd::Mime::HttpContentTypeFromFileExt(ext));
    std::string s = "HTTP/1.1 200 OK\r\n";
    s.append(Handles::ServerHeader).append("\r\nAccept-Ranges: bytes\r\nContent-Type: ").append(type);
    s.append("\r\nContent-Length: ").append(std::to_string(length));
    s.append("\r\nConnection: ").append(keepAlive ? "Keep-Alive" : "close").append("\r\n\r\n");
    return ToBytes(Handles::ToAscii(s));
}

// True means the request has been answered, errors included; false means nothing was sent and
// Decide carries on.
bool HtmlFileWorker::ParseFlv(const std::string& ext)
{
    RequestData& req = *_context->Request();
    if (req.QueryString.empty())
        return false;
    int64_t start = 0;
    int64_t end = 0;
    std::string_view rest = req.QueryString;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        // Six characters are enough to tell both names, whatever their case; "start=" is the
        // longer one.
        const std::string lower = HttpdText::ToLower(part.substr(0, 6));
        const auto number = [](std::string_view v) {
            int32_t n = 0;
            const auto res = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole value must be a number that fits 32 bits: "12x" and an empty value give 0.
            // When a name is repeated, the last one counts.
            return res.ec == std::errc{} && res.ptr == v.data() + v.size() ? n : 0;
        };
        if (lower.starts_with("start="))
            start = number(part.substr(6));
        else if (lower.starts_with("end="))
            end = std::max(0, number(part.substr(4)));
    }
    if (start + end == 0)
        return false;

    // Opened first: the offsets are taken against the size of the file
    // that is sent, and a file that cannot be opened is answered as any.
    int error = 0;
    const auto opened = StaticFileDescriptors::OpenFile(req.PhysicalFile, &error);
    if (!opened) {
        AnswerUnservable(error);
        return true;
    }
    const auto& fd = opened.File;
    const int64_t size = opened.Stat.Size;
    // A start inside the first 13 bytes or past the end falls back to the whole file from 0; those
    // 13 bytes are the prefix that a cut gets below.
    if (start > size - 1 || start <= 13)
        start = 0;
    // An end that is absent, at most 24 bytes past start or beyond the file becomes the last byte.
    // For 1000 bytes and start=100, end goes from 0 to 999.
    if (end <= start + 24 || end > size - 1)
        end = size - 1;

    // The first 8192 bytes at most travel in one buffer with the head; the rest follows from the
    // descriptor.
    const int64_t want = std::min<int64_t>(end - start + 1, 8192);
    // end is inclusive, hence the + 1. With start 100 and end 999 the body is 13 + 900 = 913
    // bytes; with start 0 no prefix is added, as the file brings its own.
    const int64_t bodyLength = start == 0 ? end + 1 : 13 + end - start + 1;
    auto buf = std::make_shared<Bytes>(FlvHttpHandle(ext, bodyLength, _context->WillKeepAlive()));
    const size_t headSize = buf->size();
    if (start > 0) {
        // The file's FLV header and a zero previous-tag size lead the cut.
        buf->resize(headSize + 13);
        // Only 9 of the 13 bytes are read; the other four stay zero from the resize.
        if (::pread(fd->Get(), buf->data() + headSize, 9, 0) < 9) {
            AnswerReadShort(9);
            return true;
        }
    }
    const size_t chunkAt = buf->size();
    buf->resize(chunkAt + static_cast<size_t>(want));
    const ssize_t got = ::pread(fd->Get(), buf->data() + chunkAt, static_cast<size_t>(want), start);
    if (got < 0) {
        AnswerUnservable(errno);
        return true;
    }
    // Fewer bytes than wanted are fine here: start moves on by what was read, and the send below
    // continues from there.
    buf->resize(chunkAt + static_cast<size_t>(got));
    start += got;
    // Drops the prefix and the chunk, and moves start past end so that the branch without a file
    // is taken.
    if (_headOnly) {
        buf->resize(headSize);
        start = end + 1;
    }

    _sendStarted = true;
    auto self = shared_from_this();
    // Owns buf until the send completes. Keep-alive is asked again at that point, so the
    // connection's state after the send decides, not the one the head was built with.
    auto done = [self, buf](bool ok) {
        if (!self->_context)
            return;
        self->_keepAlive = self->_context->WillKeepAlive();
        self->Complete(ok);
    };
    // True when the first chunk already reached end, as in the 913-byte example; otherwise end -
    // start + 1 bytes remain.
    if (start > end)
        _context->Socket()->SendAsync(*buf, 30, std::move(done));
    else
        _context->Socket()->SendFileAsync(*buf, fd, start, end - start + 1, 30, std::move(done));
    return true;
}

}  // namespace QelHttpd
