/*
 * Builds the server's own HTTP answers. The fixed ones are views of string constants; pages join a
 * constant head, the caller's text and a constant tail through Page; the 200 and 304 heads are
 * assembled in a per-thread buffer and copied out as ASCII, while the 206 head grows in a string
 * of its own. Date texts are cached per thread as well. Buffer and caches are reused by later
 * calls on the same thread, so references to them must not be kept.
 */
#include "httpd/connection/HttpdHttpHandles.h"

#include "common/HttpText.h"
#include "httpd/base/HttpdGlobalConstants.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/base/Utf8Reader.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace QelHttpd::Httpd {
namespace {

using Bytes = HttpdHttpHandles::Bytes;

// The answers without a body state a length of 0 and close the connection, so whoever sends one
// has to close the socket afterwards.
constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k408 = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k429 = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k501 = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k503 = "HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k504 = "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k505 =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k204 = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// This answer and the HTML pages below carry no Content-Length: the client takes the body as ended
// when the connection closes.
constexpr std::string_view k416 =
    "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "<html><body><h2>Requested Range Not Satisfiable.</h2><hr><p>HTTP Error 416. The requested range is not "
    "satisfiable.</p><body></html>";
constexpr std::string_view k502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nConnection: close\r\n"
    "\r\n<!DOCTYPE html><html><body><h2>502 BAD GATEWAY.</h2><hr /><strong style=\"font-size:16px\">Qel Web "
    "Server</strong></body></html>\r\n";

// Head and tail of a page whose text is put between them at run time; the head already includes
// the empty line and the start of the HTML.
constexpr std::string_view k502TemplateHead =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nConnection: close\r\n"
    "\r\n<!DOCTYPE html>\r\n<html><body><h2>Qel Message: BAD GATEWAY.</h2></hr/>";
constexpr std::string_view k502TemplateTail = "</body></html>\r\n";
constexpr std::string_view kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
    "Connection: close\r\n\r\n<html><head><title>404 Not Found</title></head>\r\n<body><h2>Can't found:</h2>";
constexpr std::string_view kNotFoundTail = "\r\n</body></html>\r\n";
constexpr std::string_view kNotFoundMsgHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
    "Connection: close\r\n\r\n<html><head><title>404 Not Found</title></head>\r\n<body>";
constexpr std::string_view kNotFoundMsgTail = "</body></html>\r\n";
constexpr std::string_view k500Head =
    "HTTP/1.1 500 Server error\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><head><title>500 "
    "Server Error</title></head><body><h2>Server error</h2>\r\n";
constexpr std::string_view k500Tail = "\r\n</body></html>\r\n";
constexpr std::string_view kWelcomeHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><head><title>Welcome to "
    "qel!</title></head><body style=\"text-align:center\"><br><p "
    "style=\"font-size:xx-large;color:red;font-family:'Times New Roman',Times,serif\"><em><strong>Welcome to "
    "Qel!</strong></em></p><p style=\"color:#666666;font-family:Arial\">Qel web server uptime: ";
constexpr std::string_view kWelcomeTail = "</p></body></html>\r\n";

constexpr std::string_view kKeepAliveLine = "Keep-Alive: timeout=10\r\n";
constexpr std::string_view kCloseLine = "Connection: close\r\n";

// Copies nothing, so the text behind s has to outlive the result. The constants above do, being
// string literals.
HttpdHttpHandles::Fixed AsBytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool AllAscii(std::string_view s) noexcept
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // as ASCII.
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// A head built in this thread's buffer: one allocation for the bytes
// returned, none for the building. Text that is ASCII already is copied
// as it is.
Bytes HeadBytes(const std::string& built)
{
    return AllAscii(built) ? ToBytes(built) : ToBytes(HttpdHttpHandles::ToAscii(built));
}

// Replaces what out held. assign can reuse its capacity, so a caller that keeps one buffer for
// many answers saves the allocation.
void HeadBytes(const std::string& built, Bytes& out)
{
    if (AllAscii(built)) {
        out.assign(built.begin(), built.end());
    } else {
        const std::string ascii = HttpdHttpHandles::ToAscii(built);
        out.assign(ascii.begin(), ascii.end());
    }
}

// Each call empties the thread's single buffer, so a head must be finished and copied out before
// another is begun. Clearing keeps the capacity, and the reserve then costs an allocation only on
// a thread's first head.
std::string& HeadBuffer()
{
    thread_local std::string buffer;
    buffer.clear();
    buffer.reserve(512);
    return buffer;
}

// The Last-Modified text of the file this thread answered last.
const std::string& LastModifiedText(HttpdHttpHandles::UtcTime t)
{
    thread_local HttpdHttpHandles::UtcTime cachedTime{std::chrono::seconds(-1)};
    thread_local std::string cachedText;
    // One date is kept: repeated answers for the same file reuse the text, while alternating
    // between two files with different times formats it each time.
    if (t != cachedTime) {
        cachedText = HttpdHttpHandles::HttpDate(t);
        cachedTime = t;
    }
    return cachedText;
}

const std::string& NowDateText()
{
    thread_local int64_t cachedSecond = -1;
    thread_local std::string cachedText;
    // An HTTP date has no finer unit than the second, so the milliseconds are cut off: 5000 to
    // 5999 all give second 5 and share one text.
    const int64_t second = TimeHelper::NowMsecUtc() / 1000;
    if (second != cachedSecond) {
        cachedText = HttpdHttpHandles::HttpDate(HttpdHttpHandles::UtcTime(std::chrono::seconds(second)));
        cachedSecond = second;
    }
    return cachedText;
}

void AppendNumber(std::string& s, int64_t value)
{
    // The longest int64_t has 19 digits and a sign, so 24 bytes suffice and the error result needs
    // no check. to_chars writes no terminator, hence the length taken from the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    s.append(digits, static_cast<size_t>(end - digits));
}

// Inserts text as it stands; escaping it for HTML is up to the caller.
Bytes Page(std::string_view head, std::string_view text, std::string_view tail)
{
    std::string s;
    s.reserve(head.size() + text.size() + tail.size());
    s.append(head).append(text).append(tail);
    return ToBytes(s);
}

Bytes Redirect(std::string_view status, std::string_view url)
{
    std::string s = "HTTP/1.1 ";
    s.append(status).append("\r\nLocation: ");
    // EscapeControls is needed because ToAscii lets control characters through: a CR LF in url
    // becomes %0D%0A and cannot end the Location line and start a field of its own. Characters
    // beyond ASCII turn into question marks, so a url that needs them must arrive percent-encoded.
    s += HttpdHttpHandles::ToAscii(HttpdHttpHandles::EscapeControls(url));
    s += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return ToBytes(s);
}

}  // namespace

HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_400() { return AsBytes(k400); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_403() { return AsBytes(k403); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_408() { return AsBytes(k408); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_429() { return AsBytes(k429); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_501() { return AsBytes(k501); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_503() { return AsBytes(k503); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_504() { return AsBytes(k504); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_505() { return AsBytes(k505); }
HttpdHttpHandles::Fixed HttpdHttpHandles::HttpHandle_416() { return AsBytes(k416); }
HttpdHttpHandles::Fixed HttpdHttpHandles::NoContent() { return AsBytes(k204); }
HttpdHttpHandles::Fixed HttpdHttpHandles::Error502() { return AsBytes(k502); }

Bytes HttpdHttpHandles::GotoUrl_302(std::string_view url) { return Redirect("302 Found", url); }
Bytes HttpdHttpHandles::GotoUrl_301(std::string_view url) { return Redirect("301 Found", url); }

Bytes HttpdHttpHandles::Welcome()
{
    return Page(kWelcomeHead, ToAscii(HttpdGlobalConstants::ParentRunTimeString()), kWelcomeTail);
}

// HtmlEscape keeps markup in text from being read as part of the page; ToAscii then replaces what
// is not ASCII.
Bytes HttpdHttpHandles::Error500(std::string_view text) { return Page(k500Head, ToAscii(HtmlEscape(text)), k500Tail); }

Bytes HttpdHttpHandles::CreateError502(std::string_view text)
{
    // ToAscii is not applied here, so characters beyond ASCII are not replaced by question marks
    // as they are in the 404 and 500 pages.
    return Page(k502TemplateHead, HtmlEscape(text), k502TemplateTail);
}

Bytes HttpdHttpHandles::NotFound(std::string_view path)
{
    return Page(kNotFoundHead, ToAscii(HtmlEscape(path)), kNotFoundTail);
}

Bytes HttpdHttpHandles::NotFoundMsg(std::string_view text)
{
    return Page(kNotFoundMsgHead, ToAscii(HtmlEscape(text)), kNotFoundMsgTail);
}

// Convenience form that returns a fresh vector; the overload below does the work.
Bytes HttpdHttpHandles::CreateHttpHandle_200(std::string_view contentType, int64_t length, std::string_view etag,
                                             UtcTime lastModified, bool keepAlive, bool gzip,
                                             std::span<const std::string> headerLines)
{
    Bytes out;
    CreateHttpHandle_200(out, contentType, length, etag, lastModified, keepAlive, gzip, headerLines);
    return out;
}

// etag is written as given, so it must bring its own quotes, and an empty one leaves the line out.
// Header lines come without line ends, which are added here. With gzip set, length has to be the
// compressed size, since Content-Length counts the bytes sent.
void HttpdHttpHandles::CreateHttpHandle_200(Bytes& out, std::string_view contentType, int64_t length,
                                            std::string_view etag, UtcTime lastModified, bool keepAlive, bool gzip,
                                            std::span<const std::string> headerLines)
{
    // s is the shared buffer itself. The date helpers called while it fills use strings of their
    // own, so they do not disturb it.
    std::string& s = HeadBuffer();
    s += "HTTP/1.1 200 OK\r\n";
    s.append("Date: ").append(NowDateText()).append("\r\n");
    s.append("Content-Type: ").append(contentType).append("\r\n");
    s.append("Content-Length: ");
    AppendNumber(s, length);
    s.append("\r\n");
    s.append("Last-Modified: ").append(LastModifiedText(lastModified)).append("\r\n");
    if (gzip)
        s += "Content-Encoding: gzip\r\n";
    if (!etag.empty())
        s.append("ETag: ").append(etag).append("\r\n");
    for (const std::string& line : headerLines)
        s.append(line).append("\r\n");
    // HTTP/1.1 connections persist by default, so the kept case needs no Connection line and only
    // tells the client the idle time.
    s += keepAlive ? kKeepAliveLine : kCloseLine;
    s += "\r\n";
    // The whole head passes through here, so characters beyond ASCII in the content type, tag or
    // extra lines also become question marks.
    HeadBytes(s, out);
}

// The head for one byte range. length counts the bytes of the part, not of the file, and must be
// at least 1, because the last position is worked out from it.
std::string HttpdHttpHandles::CreateHttpHandle_206(std::string_view contentType, int64_t start, int64_t length,
                                                   int64_t fileSize, std::string_view etag, UtcTime lastModified,
                                                   bool keepAlive, std::span<const std::string> headerLines)
{
    std::string s;
    s.reserve(256);
    s += "HTTP/1.1 206 Partial content\r\n";
    s.append("Date: ").append(NowHttpDate()).append("\r\n");
    s += "Accept-Ranges: bytes\r\n";
    s.append("Content-Type: ").append(contentType).append("\r\n");
    s.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    // Content-Range names the last byte inclusively, hence the minus one: start 100 and length 50
    // in a file of 1000 give "bytes 100-149/1000".
    s.append("Content-Range: bytes ")
        .append(std::to_string(start))
        .append("-")
        .append(std::to_string(start + length - 1))
        .append("/")
        .append(std::to_string(fileSize))
        .append("\r\n");
    s += keepAlive ? kKeepAliveLine : kCloseLine;
    for (const std::string& line : headerLines)
        s.append(line).append("\r\n");
    if (!etag.empty())
        s.append("ETag: ").append(etag).append("\r\n");
    s.append("Last-Modified: ").append(HttpDate(lastModified)).append("\r\n");
    s += "\r\n";
    return s;
}

// Unlike the 200 and 206 heads, this one adds the quotes itself, so etag must come bare: abc is
// written as "abc", or as W/"abc" with weakTag.
Bytes HttpdHttpHandles::CreateHttpHandle304(std::string_view etag, UtcTime lastModified, bool keepAlive,
                                             std::span<const std::string> headerLines, bool weakTag)
{
    std::string& s = HeadBuffer();
    s += "HTTP/1.1 304 Not Modified\r\nDate: ";
    s.append(NowDateText()).append("\r\n").append(ServerHeader).append("\r\nAccept-Ranges: bytes\r\nLast-Modified: ");
    s.append(LastModifiedText(lastModified)).append("\r\nETag: ").append(weakTag ? "W/\"" : "\"").append(etag).append("\"\r\n");
    for (const auto& line : headerLines)
        s.append(line).append("\r\n");
    // The first line break ends this field, the second is the empty line that ends the head; a 304
    // has no body.
    s.append(keepAlive ? "Keep-Alive: timeout=10" : "Connection: close").append("\r\n\r\n");
    return HeadBytes(s);
}

std::string HttpdHttpHandles::HttpDate(UtcTime t) { return QelCommon::HttpText::HttpDate(t); }

std::string HttpdHttpHandles::NowHttpDate()
{
    // Every answer carries the date: formatted once a second per thread.
    return NowDateText();
}

std::string HttpdHttpHandles::ToAscii(std::string_view text)
{
    std::string r;
    r.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = ReadUtf8Char(text, i);
        if (ch.Code < 0x80)
            r += static_cast<char>(ch.Code);
        else
            r.append(ch.Code > 0xFFFF ? "??" : "?");
        // Steps over the whole encoded character, so one of several bytes is replaced once and not
        // byte by byte.
        i += ch.Size;
    }
    return r;
}

std::string HttpdHttpHandles::HtmlEscape(std::string_view text) { return QelCommon::HttpText::HtmlEscape(text); }

// Percent-encodes 0x00 to 0x1F and 0x7F and nothing else. A percent sign is left alone, so a url
// that is already encoded is not encoded twice.
std::string HttpdHttpHandles::EscapeControls(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        // As unsigned, the bytes of UTF-8 characters lie at 0x80 and above and pass unchanged; a
        // signed char would make them negative and catch them in the test below.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            r += '%';
            // High four bits first, then the low four: a newline, 0x0A, gives %0A.
            r += hex[u >> 4];
            r += hex[u & 15];
        } else {
            r += c;
        }
    }
    return r;
}

}  // namespace QelHttpd::Httpd
