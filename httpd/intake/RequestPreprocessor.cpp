/*
 * Collects a request head into the context's buffer, parses and checks it, and hands the request
 * to RequestWorker. ParseData looks at the buffered bytes; while they hold no whole head it calls
 * Recv, whose completion, RecvComplete, counts the new bytes and comes back to ParseData. Progress
 * lives in the context (buffer, DataLength, HeadStartMono), so a step needs nothing from the one
 * before it but the context. Parse errors travel as exceptions, and AnswerParseError picks the
 * status from their type. A request that expects 100 takes a detour: the interim answer is sent,
 * the head is rewritten in the buffer, and only then is it routed.
 */
#include "httpd/intake/RequestPreprocessor.h"

#include "common/HttpFirstLineHelper.h"
#include "common/MyHttpUtility.h"
#include "common/QelFuncsBytes.h"
#include "common/RequestTimeoutRule.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/routing/RequestWorker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <atomic>
#include <string>
#include <vector>

namespace QelHttpd {

using QelNetEngine::Sockets::QelSocket;
using Handles = Httpd::HttpdHttpHandles;

namespace {

// Read by every head receive on every loop: plain atomics, no lock. A
// change lands field by field, which only tests do.
struct AtomicLimits {
    std::atomic<uint32_t> firstWaitSec{RequestPreprocessor::Limits{}.FirstWaitSec};
    std::atomic<uint32_t> nextWaitSec{RequestPreprocessor::Limits{}.NextWaitSec};
    std::atomic<int64_t> headDeadlineMsec{RequestPreprocessor::Limits{}.HeadDeadlineMsec};
    std::atomic<int64_t> headBytesPerSecond{RequestPreprocessor::Limits{}.HeadBytesPerSecond};
    std::atomic<int64_t> headMaxMsec{RequestPreprocessor::Limits{}.HeadMaxMsec};
};
// Starts with the defaults of Limits, so those values are written in one place only.
AtomicLimits g_limits;

// The result only points at the text; for an asynchronous send the text must live until the
// completion.
std::span<const uint8_t> AsBytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view AsText(std::span<const uint8_t> b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Changes ASCII letters only and ignores the locale; bytes from 128 up stay as they are.
char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i]))
            return false;
    return true;
}

std::string ToLower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = Lower(c);
    return r;
}

// Text of nothing but blanks gives an empty view. Otherwise the result points into s and must not
// outlive it.
std::string_view Trim(std::string_view s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

const std::string& TooLongPage()
{
    // Built once and kept for the life of the process, because SendAndClose passes on a view of it
    // that is still read while the send runs.
    static const std::string page =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
        "<html><head><title>400 Bad Request</title></head><body><h2>Bad Request.</h2>\r\n"
        "The request data too long ...\r\n</body></html>\r\n";
    return page;
}

void CloseAndFree(const std::shared_ptr<RequestContext>& context)
{
    context->Socket()->Close();
    context->Free();
}

}  // namespace

RequestPreprocessor::Limits RequestPreprocessor::GetLimits() noexcept
{
    return Limits{g_limits.firstWaitSec.load(std::memory_order_relaxed),
                  g_limits.nextWaitSec.load(std::memory_order_relaxed),
                  g_limits.headDeadlineMsec.load(std::memory_order_relaxed),
                  g_limits.headBytesPerSecond.load(std::memory_order_relaxed),
                  g_limits.headMaxMsec.load(std::memory_order_relaxed)};
}

void RequestPreprocessor::SetLimits(const Limits& limits) noexcept
{
    g_limits.firstWaitSec.store(limits.FirstWaitSec);
    g_limits.nextWaitSec.store(limits.NextWaitSec);
    g_limits.headDeadlineMsec.store(limits.HeadDeadlineMsec);
    g_limits.headBytesPerSecond.store(limits.HeadBytesPerSecond);
    g_limits.headMaxMsec.store(limits.HeadMaxMsec);
}

// What is left of the head's time in milliseconds, zero or less once it is used up. The deadline
// counts from HeadStartMono and takes in the bytes buffered so far, so nowMsec must come from the
// same monotonic clock.
int64_t RequestPreprocessor::HeadLeftMsec(const RequestContext& context, const Limits& limits, int64_t nowMsec)
{
    QelCommon::RequestTimeoutLimits rule;
    rule.headBaseMs = limits.HeadDeadlineMsec;
    rule.headBytesPerExtraSecond = limits.HeadBytesPerSecond;
    // Keeps the ceiling from falling below the base: with HeadMaxMsec 5000 and HeadDeadlineMsec
    // 20000 the ceiling is 20000.
    rule.headMaxMs = std::max(limits.HeadMaxMsec, limits.HeadDeadlineMsec);
    QelCommon::HeadDeadline deadline(rule);
    deadline.Start(context.HeadStartMono);
    deadline.Add(context.DataLength());
    return deadline.DeadlineMs() - nowMsec;
}

// Closes whether or not the send succeeded. bytes is not copied here, so it must be constant data
// or lie in the context's own buffer. With free false the completion merely drops its hold on the
// context.
void RequestPreprocessor::SendAndClose(const std::shared_ptr<RequestContext>& context,
                                       std::span<const uint8_t> bytes, uint32_t timeoutSec, bool free)
{
    const auto socket = context->Socket();
    // The request was not read whole: the rest may still be on its way.
    socket->LingerOnClose(true);
    // The completion holds the context, so its buffer outlives the send.
    socket->SendAsync(bytes, timeoutSec, [context, free](bool) {
        context->Socket()->Close();
        if (free)
            context->Free();
    });
}

// Runs once when the connection starts and again after a receive, each time from the first byte of
// the buffer. The order of the checks matters: the method is tested before the end of the head is
// looked for, so bytes that start no known method are refused without waiting for more.
void RequestPreprocessor::ParseData(const std::shared_ptr<RequestContext>& context)
{
    QelSocket& socket = *context->Socket();
    if (!socket.IsConnected()) {
        CloseAndFree(context);
        return;
    }
    const int32_t buffered = context->DataLength();
    if (buffered < kMinRequestBytes) {
        Recv(context);
        return;
    }
    const auto data = std::span<const uint8_t>(context->Buffer().first(static_cast<size_t>(buffered)));
    if (!QelCommon::HttpFirstLineHelper::TryFastCheckHttpRequestMethod(data)) {
        SendAndClose(context, Handles::HttpHandle_501(), 5, false);
        return;
    }
    const int headLength = QelCommon::QelFuncs::GetHttpHandleSize(data, false);
    // No end of the head yet. Recv reads on, and it also refuses the request once the buffer has
    // no room left.
    if (headLength <= 0) {
        Recv(context);
        return;
    }
    // Enough bytes are buffered, but the head ended before the minimum, as when a blank line comes
    // too early.
    if (headLength < kMinRequestBytes) {
        SendAndClose(context, Handles::HttpHandle_400(), 5, false);
        return;
    }
    try {
        RealParseRequestBytes(*context, headLength);
        // Counted in flight from here: a stop that began before is not
        // waiting for this head, which gets no answer.
        if (ConnectionLimit::Stopping.load()) {
            CloseAndFree(context);
            return;
        }
        RequestData& request = *context->Request();
        // HTTP/1.0 clients do not know the interim answer.
        if (request.IsHttp11 && request.Have_100_Continue()) {
            SendContinue100(context);
            return;
        }
        RequestWorker::Run(context);
    } catch (...) {
        // A send the router already started makes this answer fail at once,
        // which then only closes.
        AnswerParseError(context, std::current_exception());
    }
}

// Rethrows the error to sort it by type: an illegal path gives 403, a first line that cannot be
// split 505 or 501, and anything else keeps the 400 set at the start.
void RequestPreprocessor::AnswerParseError(const std::shared_ptr<RequestContext>& context, std::exception_ptr error)
{
    std::span<const uint8_t> answer = Handles::HttpHandle_400();
    try {
        std::rethrow_exception(error);
    } catch (const IllegalRequestError&) {
        answer = Handles::HttpHandle_403();
    } catch (const FirstLineSplitError&) {
        // Nine bytes from the end is the blank before an eight-byte version:
        // a longer version is one this server does not speak.
        const RequestData* request = context->IsAlive() ? context->Request() : nullptr;
        // Choosing between the member and a temporary yields a copy, which the reference keeps
        // alive. Without a request the line is empty and the answer is 501.
        const auto& line = request ? request->FirstLine : std::vector<uint8_t>{};
        // A line ending in " HTTP/1.1" has the blank at this place and gives 501; one ending in
        // "HTTP/1.10" has the 'H' there and gives 505.
        answer = (line.size() > 9 && line[line.size() - 9] != ' ') ? Handles::HttpHandle_505()
                                                                   : Handles::HttpHandle_501();
    } catch (...) {
    }
    if (context->Socket()->IsConnected())
        SendAndClose(context, answer, 10, true);
    else
        CloseAndFree(context);
}

// Reads more of the head behind the bytes already buffered. An empty buffer waits FirstWaitSec
// with no head deadline; once bytes are there, the wait is the shorter of NextWaitSec and the time
// left.
void RequestPreprocessor::Recv(const std::shared_ptr<RequestContext>& context)
{
    QelSocket& socket = *context->Socket();
    const int32_t buffered = context->DataLength();
    const int32_t room = kMaxHeadBytes - buffered;
    if (room <= 0) {
        if (!socket.IsConnected())
            CloseAndFree(context);
        else
            SendAndClose(context, AsBytes(TooLongPage()), 10, false);
        return;
    }
    const Limits limits = GetLimits();
    uint32_t wait = limits.FirstWaitSec;
    bool toDeadline = false;
    if (buffered > 0) {
        const int64_t now = TimeHelper::MonoMsec();
        // Zero means the clock has not started; bytes that are already buffered start it here.
        if (context->HeadStartMono == 0)
            context->HeadStartMono = now;
        const int64_t left = HeadLeftMsec(*context, limits, now);
        if (left <= 0) {
            // A head that trickles in would hold a connection for ever.
            SendAndClose(context, Handles::HttpHandle_408(), 5, true);
            return;
        }
        const auto leftSec = static_cast<uint64_t>((left + 999) / 1000);
        // Seconds were rounded up, so a wait of leftSec ends at or after the deadline. With 2500
        // ms left and NextWaitSec 10, leftSec is 3, the wait is 3 and toDeadline is true; with
        // 30000 ms left the wait is 10 and toDeadline is false.
        toDeadline = leftSec <= limits.NextWaitSec;
        wait = static_cast<uint32_t>(std::min<uint64_t>(limits.NextWaitSec, leftSec));
        // Never less than two seconds: 400 ms left rounds up to 1 and is waited for as 2.
        wait = std::max<uint32_t>(wait, 2);
    }
    try {
        // The context's buffer must hold at least kMaxHeadBytes, or this range would reach past
        // its end. The completion holds the context and with it the buffer.
        const auto into = context->Buffer().subspan(static_cast<size_t>(buffered), static_cast<size_t>(room));
        socket.RecvAsync(into, wait, [context, toDeadline](int received) {
            RecvComplete(received, context, toDeadline);
        });
    } catch (...) {
        CloseAndFree(context);
    }
}

// Nothing received gives 408 only when the wait was bound by the deadline and the client is still
// connected. Every other failed receive, and any exception, ends in the close at the bottom
// without an answer.
void RequestPreprocessor::RecvComplete(int received, const std::shared_ptr<RequestContext>& context, bool toDeadline)
{
    try {
        if (received == 0 && toDeadline && context->IsAlive() && context->Socket()->IsConnected()) {
            // The wait ran to the head's deadline, not just a silent spell.
            SendAndClose(context, Handles::HttpHandle_408(), 5, true);
            return;
        }
        if (received > 0 && context->IsAlive() && context->Socket()->IsConnected()) {
            const int32_t buffered = context->DataLength();
            // The first bytes of a head set the clock anew, even when HeadStartMono still holds an
            // earlier value.
            if (buffered == 0 || context->HeadStartMono == 0)
                context->HeadStartMono = TimeHelper::MonoMsec();
            context->DataLength(buffered + received);
            if (buffered + received < kMinRequestBytes)
                Recv(context);
            else
                ParseData(context);
            return;
        }
    } catch (...) {
    }
    CloseAndFree(context);
}

// Fills the context's request from the buffered head, or throws the type that AnswerParseError
// turns into a status.
void RequestPreprocessor::RealParseRequestBytes(RequestContext& context, int headLength)
{
    const auto buffer = std::span<const uint8_t>(context.Buffer());
    const auto head = buffer.first(static_cast<size_t>(headLength));
    int headersOffset = 0;
    const auto line = QelCommon::QelFuncs::GetLine(head, headersOffset);
    if (line.size() > static_cast<size_t>(kMaxFirstLine))
        throw BadRequestError("Http header frist line too big. size:" + std::to_string(line.size()));
    // A tab and bytes from 128 up get through; a tab inside the path is still refused by
    // CheckPath, being below 32.
    for (uint8_t b : line)
        if ((b < 32 && b != '\t') || b == 127)
            throw BadRequestError("The request contains illegal characters.");

    auto owned = context.NewRequest();
    RequestData& request = *owned;
    // Stored before the rest is parsed, because AnswerParseError reads FirstLine from the
    // context's request. The reference above stays valid: only the ownership moves, not the
    // object.
    context.SetRequest(std::move(owned));
    request.HeadLength = headLength;
    request.HeadersOffset = headersOffset;
    request.FirstLine.assign(line.begin(), line.end());
    request.ParseHttpHeader(buffer, headersOffset, headLength - headersOffset);
    // Whoever ends this connection before the body is read whole lets the
    // client finish sending, so it still reads the answer.
    context.Socket()->LingerOnClose(request.HasTransferEncoding || request.ContentLength > 0);
    // Can only switch keep-alive off; a context that already has it off stays that way.
    if (!request.KeepAlive)
        context.KeepAlive(false);
    request.ApplyRealIp(context.Socket()->RemoteAddrInfo());

    const auto split = QelCommon::HttpFirstLineHelper::Split(line);
    if (!split)
        throw FirstLineSplitError("Error: Can't splite frist line");
    const std::span<const uint8_t> url(split->Url);
    const int q = QueryStringIndex(url);
    std::string pathText;
    if (q < 0) {
        pathText.assign(AsText(url));
    } else {
        pathText.assign(AsText(url.first(static_cast<size_t>(q))));
        // A '?' as the last byte sets no query: for "/a?" q is 2 and q + 1 equals the size.
        if (static_cast<size_t>(q) + 1 < url.size()) {
            const auto query = url.subspan(static_cast<size_t>(q) + 1);
            request.QueryBytes.emplace(query.begin(), query.end());
            const std::string_view raw = AsText(query);
            std::string text;
            text.reserve(raw.size());
            for (size_t i = 0; i < raw.size();) {
                // Turns "a=1&amp;b=2" into "a=1&b=2" by copying the '&' and skipping all five
                // characters. The result is not scanned again, so "&amp;amp;" becomes "&amp;".
                // QueryBytes keeps the bytes as sent.
                const bool amp = raw.substr(i, 5) == "&amp;";
                text.push_back(raw[i]);
                i += amp ? 5 : 1;
            }
            request.QueryString = std::move(text);
        }
    }
    // A target such as "?a=1" has nothing before the '?'.
    if (pathText.empty())
        pathText = "/";
    request.Method.assign(split->Method);
    request.Protocol.assign(split->Version);
    request.RawUrlPath.assign(Trim(pathText));

    // Absolute form: only a target that names the scheme; the authority must
    // be this request's own host (an IPv6 host in brackets).
    std::string& raw = request.RawUrlPath;
    if (StartsWithNoCase(raw, "http://") || StartsWithNoCase(raw, "https://")) {
        const std::string host = request.Host.value_or("");
        std::string prefix = "http://";
        prefix += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (request.Port != 0 && request.Port != 80)
            prefix += ":" + std::to_string(request.Port);
        if (StartsWithNoCase(raw, prefix)) {
            raw.erase(0, prefix.size());
            if (raw.empty())
                raw = "/";
        }
    }

    std::string safe;
    switch (CheckPath(raw, safe)) {
    case PathVerdict::Safe:
        // Path takes its copy first, since the next line empties safe.
        request.Path = safe;
        request.MappedPath = std::move(safe);
        break;
    case PathVerdict::ControlByte:
        throw BadRequestError("The request path contains control characters.");
    case PathVerdict::Unsafe:
        throw IllegalRequestError("Illegal request. Path: " + raw);
    }
}

// Takes Expect out of the buffered head, so the bytes match the changed headers. With
// HeadersOffset 20, HeadLength 200, 250 bytes buffered and a new block of 160, the head becomes
// 180, the 50 body bytes move up behind it and DataLength is 230.
void RequestPreprocessor::Rewrite100Head(RequestContext& context)
{
    RequestData& request = *context.Request();
    request.Headers.Remove("Expect");
    std::vector<uint8_t> block = request.Headers.ToArray();
    // With no header left, the blank line that ends the head must still be there.
    if (block.empty())
        block = {'\r', '\n'};
    const auto buffer = context.Buffer();
    const int32_t buffered = context.DataLength();
    const int32_t tail = buffered - request.HeadLength;
    const int64_t newHead = int64_t(request.HeadersOffset) + int64_t(block.size());
    // Checked before anything is written: a negative tail would turn into a huge size in the move
    // below.
    if (tail < 0 || newHead + tail > int64_t(buffer.size()))
        throw BadRequestError("Request head does not fit.");
    // The body bytes move first, since a block longer than the old one would overwrite their
    // start. Old and new place may overlap, hence memmove.
    std::memmove(buffer.data() + newHead, buffer.data() + request.HeadLength, static_cast<size_t>(tail));
    std::memcpy(buffer.data() + request.HeadersOffset, block.data(), block.size());
    request.HeadLength = static_cast<int32_t>(newHead);
    context.DataLength(static_cast<int32_t>(newHead + tail));
}

void RequestPreprocessor::SendContinue100(const std::shared_ptr<RequestContext>& context)
{
    // Routing waits for this send to end, so the interim answer is out before the final one
    // begins.
    context->Socket()->SendAsync(AsBytes(kContinue100), 10, [context](bool ok) {
        if (!ok) {
            AnswerParseError(context, std::make_exception_ptr(std::runtime_error(
                                          "Socket Error. from qelHttpd Rquest_preprocessor' SendContinue100.")));
            return;
        }
        RouteAfterContinue(context);
    });
}

void RequestPreprocessor::RouteAfterContinue(const std::shared_ptr<RequestContext>& context)
{
    // Runs in a send's completion, outside the try of ParseData, so errors have to be caught and
    // answered here.
    try {
        Rewrite100Head(*context);
        RequestWorker::Run(context);
    } catch (...) {
        AnswerParseError(context, std::current_exception());
    }
}

// Position of the first '?', or -1 without one. An encoded one before it is refused: "/a%3Fb"
// throws, while "/a?x=%3F" gives 2.
int RequestPreprocessor::QueryStringIndex(std::span<const uint8_t> url)
{
    if (url.empty())
        return -1;
    const std::string_view text = AsText(url);
    const size_t q = text.find('?');
    const std::string_view before = text.substr(0, q);
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (size_t i = 0; i + 2 < before.size(); ++i)
        if (before[i] == '%' && before[i + 1] == '3' && Lower(before[i + 2]) == 'f')
            throw IllegalRequestError("query tag(?) illegal.");
    return q == std::string_view::npos ? -1 : static_cast<int>(q);
}

// When this returns false, safePath holds "/", not the refused path.
bool RequestPreprocessor::TryGetSafePath(std::string_view path, std::string& safePath)
{
    return CheckPath(path, safePath) == PathVerdict::Safe;
}

// Decodes the path once and then rebuilds it from its segments: "/a/./b/../c%20d/" keeps "a" and
// "c d" and gives "/a/c%20d/". path must not point into safePath, which is overwritten before path
// is read.
RequestPreprocessor::PathVerdict RequestPreprocessor::CheckPath(std::string_view path, std::string& safePath)
{
    safePath.assign(1, '/');
    if (path.empty())
        return PathVerdict::Safe;
    std::string work(path);
    bool decoded = false;
    if (work.find('%') != std::string::npos) {
        // Decoding comes before the segments are judged, so "%2e%2e" is treated as ".." below.
        std::string d = QelCommon::MyHttpUtility::UrlDecode(work);
        decoded = d != work;
        work = std::move(d);
    }
    // Raw control bytes never pass the request line; decoded ones are
    // refused here so they never reach a file name.
    for (unsigned char c : work)
        if (c < 32 || c == 127)
            return PathVerdict::ControlByte;
    // After decoding, so an encoded backslash separates segments too.
    std::replace(work.begin(), work.end(), '\\', '/');
    if (work.empty() || work[0] != '/')
        return PathVerdict::Unsafe;
    if (work == "/")
        return PathVerdict::Safe;

    // Remembered here because the segment list drops empty segments, and with them the closing
    // slash.
    const bool trailingSlash = work.back() == '/';
    // The segment list of this thread, reused from path to path.
    thread_local std::vector<std::string_view> kept;
    // The views left from the last call point into a string that is gone; they must be dropped
    // before anything reads them.
    kept.clear();
    const std::string_view all(work);
    size_t start = 0;
    // The last segment sets start to size + 1, which ends the loop; a path ending in '/' gets one
    // more, empty segment first.
    while (start <= all.size()) {
        size_t end = all.find('/', start);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view seg = all.substr(start, end - start);
        start = end + 1;
        if (seg.empty() || seg == ".")
            continue;
        if (seg == ".." || seg == "...") {
            // Climbing above the root is refused, not cut off: "/a/../b" gives "/b", but
            // "/a/../../b" is unsafe.
            if (kept.empty())
                return PathVerdict::Unsafe;
            kept.pop_back();
            continue;
        }
        if (seg.find("....") != std::string_view::npos)
            return PathVerdict::Unsafe;
        const bool letter = (seg.size() == 2) && ((seg[0] >= 'a' && seg[0] <= 'z') || (seg[0] >= 'A' && seg[0] <= 'Z'));
        if (letter && seg[1] == ':')
            return PathVerdict::Unsafe;
        // seg[0] exists, as empty segments were skipped above.
        if (seg[0] == '?')
            return PathVerdict::Unsafe;
        const std::string lower = ToLower(seg);
        if (lower == "http:" || lower == "https:" || seg == "file:")
            return PathVerdict::Unsafe;
        kept.push_back(seg);
    }
    // All segments cancelled out, as in "/a/.."; safePath already holds "/".
    if (kept.empty())
        return PathVerdict::Safe;
    std::string result;
    for (const std::string_view seg : kept) {
        result += '/';
        // Re-encoded so the path keeps one meaning (a blank as %20).
        result += decoded ? QelCommon::MyHttpUtility::UrlEncode(seg) : std::string(seg);
    }
    if (trailingSlash)
        result += '/';
    safePath = std::move(result);
    return PathVerdict::Safe;
}

}  // namespace QelHttpd
