/*
 * Turns a header block into the fields that decide body framing and connection reuse, and answers
 * later questions about ranges, tags, dates and compression from the same header table.
 * ParseHttpHeader fills the object, the query methods then read it, and Clear prepares it for
 * another request. LastModifyTime is the one query that stores its result.
 */
#include "httpd/connection/RequestData.h"

#include "common/HttpRequestHead.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

namespace QelHttpd {

namespace {

char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = Lower(c);
    return r;
}

bool ContainsNoCase(std::string_view text, std::string_view what)
{
    return ToLower(text).find(ToLower(what)) != std::string::npos;
}

// The result points into the caller's text, which must outlive it; text made up only of trimmed
// characters gives an empty view.
std::string_view Trim(std::string_view s, std::string_view chars = " \t")
{
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos)
        return {};
    const size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

}  // namespace

void RequestData::ParseHost(std::string_view value, std::string& host, int32_t& port)
{
    QelCommon::HttpRequestHead::ParseHost(value, host, port);
}

// Needs a new or cleared object: Host, Port, ContentLength and Upgrade are written only when the
// headers call for it, so old values would otherwise remain.
void RequestData::ParseHttpHeader(std::span<const uint8_t> buffer, int offset, int size)
{
    // Made before the checks, so the record exists even when the request is refused.
    AccessLogRecord = Log::AccessLogInfo::New();
    Headers.Reparse(buffer, offset, size);
    if (Headers.Bad())
        throw BadRequestError("Bad request header.");

    if (auto h = Headers.Item("Host")) {
        std::string host;
        ParseHost(*h, host, Port);
        Host = std::move(host);
    }

    QelCommon::HttpRequestHead::BodyFraming framing;
    switch (QelCommon::HttpRequestHead::ReadBodyFraming(Headers, framing)) {
    case QelCommon::HttpRequestHead::FramingError::TransferEncodingWithContentLength:
        throw BadRequestError("Transfer-Encoding together with Content-Length.");
    case QelCommon::HttpRequestHead::FramingError::BadContentLength:
        throw BadRequestError("Invalid Content-Length.");
    case QelCommon::HttpRequestHead::FramingError::None:
        break;
    }
    HasTransferEncoding = framing.TransferEncoding.has_value();
    if (framing.ContentLength)
        ContentLength = *framing.ContentLength;

    IsHttp11 = true;
    // The version is read back from the end of the request line, where "HTTP/1.1" and CR LF take
    // 10 bytes. For "GET / HTTP/1.1" the headers start at 16, so bytes 6 to 13 are compared. An
    // offset that does not fit leaves the default of HTTP/1.1.
    if (offset > 10 && static_cast<size_t>(offset) <= buffer.size()) {
        const auto version = buffer.subspan(static_cast<size_t>(offset) - 10, 8);
        IsHttp11 = std::string_view(reinterpret_cast<const char*>(version.data()), version.size()) == "HTTP/1.1";
    }
    if (HasTransferEncoding) {
        // An HTTP/1.0 peer knows no transfer codings, so its framing is
        // faulty; chunked named twice (the table folds identical lines, so
        // the lines are counted) could be read as one coding or as two.
        if (!IsHttp11)
            throw BadRequestError("Transfer-Encoding in an HTTP/1.0 request.");
        // Clamped so the block stays inside the buffer: with 500 bytes, offset 450 and size 100,
        // it holds 50.
        const size_t from = std::min(static_cast<size_t>(std::max(offset, 0)), buffer.size());
        const auto block = buffer.subspan(from, std::min(static_cast<size_t>(std::max(size, 0)), buffer.size() - from));
        if (QelCommon::HttpRequestHead::CountChunkedCodings(block) > 1)
            throw BadRequestError("Transfer-Encoding names chunked more than once.");
    }
    const auto conn = Headers.Item("Connection");
    // HTTP/1.1 stays open unless "close" appears, which also rules out an upgrade; HTTP/1.0 closes
    // unless the whole value is "keep-alive".
    if (!conn) {
        KeepAlive = IsHttp11;
    } else if (IsHttp11) {
        KeepAlive = !ContainsNoCase(*conn, "close");
        if (KeepAlive)
            Upgrade = ContainsNoCase(*conn, "upgrade");
    } else {
        KeepAlive = ToLower(*conn) == "keep-alive";
    }
    // Comes last, so it overrides whatever the Connection header asked for.
    if (HasTransferEncoding)
        KeepAlive = false;
}

// The object is reused through RequestContext::NewRequest, so a new field must be reset here too,
// or one request's value would reach the next.
void RequestData::Clear()
{
    Method.clear();
    Headers.Reparse({}, 0, 0);
    Log::AccessLogInfo::Recycle(std::move(AccessLogRecord));
    FirstLine.clear();
    RewrittenFirstLine.reset();
    RawUrlPath.clear();
    QueryBytes.reset();
    Path.clear();
    MappedPath.clear();
    QueryString.clear();
    Protocol.clear();
    Host.reset();
    PhysicalFile.clear();
    PhysicalStat.reset();
    PathInfo.clear();
    RefusedFile.clear();
    RefusedError = 0;
    ContentLength = 0;
    // -1 means not looked up yet; 0 would read as a finished lookup without a date.
    IfModifiedSince = -1;
    Port = 0;
    HeadersOffset = 0;
    HeadLength = 0;
    KeepAlive = true;
    Upgrade = false;
    IsHttp11 = true;
    HasTransferEncoding = false;
    BodyRead = false;
}

bool RequestData::Have_100_Continue() const
{
    const auto v = Headers.Item("Expect");
    return v && ContainsNoCase(*v, "100-continue");
}

std::optional<std::string> RequestData::RangeValue() const
{
    const auto v = Headers.Item("Range");
    if (!v)
        return std::nullopt;
    return std::string(*v);
}

std::optional<std::string> RequestData::Etag() const
{
    auto v = Headers.Item("If-None-Match");
    if (!v)
        v = Headers.Item("If-Range");
    // A comma means a list of tags, and a colon also catches a date in If-Range; neither is a
    // single tag.
    if (!v || v->find(',') != std::string_view::npos || v->find(':') != std::string_view::npos)
        return std::nullopt;
    return GetEtag(*v);
}

// W/"5f-1a" becomes 5f-1a: the weak prefix goes with the slash, then the quotes are stripped.
std::string RequestData::GetEtag(std::string_view value)
{
    value = Trim(value);
    if (const size_t slash = value.find('/'); slash != std::string_view::npos)
        value = Trim(value.substr(slash + 1));
    return std::string(Trim(value, "\""));
}

bool RequestData::RequestCanGZip() const
{
    const auto v = Headers.Item("Accept-Encoding");
    return v && GetCanGzip(*v);
}

// The first gzip item decides: "br, gzip;q=0.5" gives true, "gzip;q=0" false. A "*" item does not
// count as gzip.
bool RequestData::GetCanGzip(std::string_view value)
{
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view item = value.substr(start, end - start);
        start = end + 1;
        const size_t semi = item.find(';');
        if (ToLower(Trim(item.substr(0, semi))) != "gzip")
            continue;
        if (semi == std::string_view::npos)
            return true;
        const std::string param = ToLower(Trim(item.substr(semi + 1)));
        // Indexing [0] is valid here: param is trimmed and has at least two characters, so
        // something other than a blank follows the first.
        if (param.size() < 2 || param[0] != 'q' || Trim(param.substr(1))[0] != '=')
            return false;
        // Cut from a view of param, not from a temporary string, because q is used after this
        // statement.
        const std::string_view q = Trim(Trim(std::string_view(param).substr(1)).substr(1));
        // A q-value is at most three decimals; anything else is not gzip.
        double d = 0;
        auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), d);
        // The number must fill the whole text, so "0.5;x" is refused.
        if (q.empty() || ec != std::errc() || p != q.data() + q.size())
            return false;
        return d > 0;
    }
    return false;
}

int64_t RequestData::LastModifyTime()
{
    if (IfModifiedSince >= 0)
        return IfModifiedSince;
    // Stored before parsing, so an absent or unreadable header is not parsed again on the next
    // call.
    IfModifiedSince = 0;
    const auto v = Headers.Item("If-Modified-Since");
    if (!v)
        return 0;
    const std::string text(Trim(*v));
    // RFC 1123, RFC 850 and asctime forms.
    static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"};
    for (const char* form : kForms) {
        // Fresh for each form, since a failed strptime may have filled some fields.
        std::tm tm{};
        const char* rest = strptime(text.c_str(), form, &tm);
        if (!rest)
            continue;
        const std::string zone = ToLower(Trim(rest));
        time_t t;
        if (zone == "gmt" || zone == "utc" || zone == "z" || zone == "+0000") {
            t = timegm(&tm);
        } else if (zone.empty()) {
            tm.tm_isdst = -1;
            t = mktime(&tm);
        } else {
            continue;
        }
        // A failed conversion returns -1, which must not be stored as it would mean not looked up
        // yet.
        if (t > 0)
            IfModifiedSince = static_cast<int64_t>(t);
        break;
    }
    return IfModifiedSince;
}

bool RequestData::IsLoopback(const QelCommon::QelNetAddress& peer) noexcept
{
    return QelCommon::QelNetAddressHelper::IsLoopback(peer);
}

void RequestData::ApplyRealIp(const QelCommon::QelNetAddress& peer)
{
    // A loopback peer that sent no X-Real-IP falls through and gets its own address.
    if (IsLoopback(peer) && Headers.Item("X-Real-IP"))
        return;
    if (peer.Address.empty())
        Headers.SetItem("X-Real-IP", std::nullopt);
    else
        Headers.SetItem("X-Real-IP", peer.Address);
}

}  // namespace QelHttpd
