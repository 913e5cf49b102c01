/*
 * Reads from an accepted connection until a whole request head is in the buffer and turns it into
 * a pooled request record for the callback. The read loop ends by closing the connection, refusing
 * it with a short answer, or passing buffer and sizes to the parsing step. That step copies the
 * parts out, derives path, query, host and port, returns the buffer and sets the socket's
 * time-outs for the next stage. Init must have set the callback before the first connection is
 * processed.
 */
#include "aspd/requests/RequestPreprocessor.h"

#include "aspd/requests/AspNetHttpHeaders.h"
#include "common/ConfigText.h"
#include "common/HttpFirstLineHelper.h"
#include "common/HttpRequestHead.h"
#include "common/QelFuncsBytes.h"
#include "common/UnhandledException.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace QelAspd::AspxCore {

using QelNetEngine::Sockets::QelBlockSocket;

RequestPreprocessor::RequestPreprocessor(IntakeLimits limits, LogSink systemLog)
    : _limits(limits), _systemLog(std::move(systemLog))
{
}

void RequestPreprocessor::Init(Callback callback) { _callback = std::move(callback); }

RequestPreprocessor::Served RequestPreprocessor::Accepted()
{
    return Served(_open);
}

void RequestPreprocessor::Process(std::shared_ptr<QelBlockSocket> socket)
{
    // Lives until the call below returns, so it spans the reading, the parsing and the callback.
    const Served serving = Accepted();
    Process(std::move(socket), serving);
}

void RequestPreprocessor::Process(std::shared_ptr<QelBlockSocket> socket, const Served&)
{
    // Despite the callee's name this blocks the calling thread until the connection was closed,
    // refused or handed to the callback.
    ReadRequestDataAsync(std::move(socket), _buffers.Alloc(), 0);
}

void RequestPreprocessor::Refuse(QelBlockSocket& socket, std::span<const uint8_t> answer) const
{
    // A failed write is no error worth reporting: the answer is a courtesy with its own time
    // limit, and the socket is closed afterwards anyway.
    try {
        socket.WriteTimeout(_limits.Error400SendMsec);
        socket.Write(answer);
    } catch (const std::exception&) {
    }
    socket.Close();
}

void RequestPreprocessor::ReadRequestDataAsync(std::shared_ptr<QelBlockSocket> socket, RequestBuffers::Buffer reqbuf,
                                               int32_t datLen)
{
    try {
        bool methodChecked = false;
        // Started by the head's first byte; a head already begun elsewhere
        // (datLen > 0) starts it now.
        QelCommon::HeadDeadline deadline(_limits.Timeouts);
        if (datLen > 0) {
            deadline.Start(QelCommon::MonotonicMs());
            deadline.Add(datLen);
        }
        for (;;) {
            const std::span<const uint8_t> data(reqbuf->data(), static_cast<size_t>(datLen));
            // Tested once, as soon as two bytes are in, so a peer that does not speak HTTP is
            // dropped early and without an answer.
            if (datLen > 1 && !methodChecked) {
                methodChecked = true;
                if (!QelCommon::HttpFirstLineHelper::TryFastCheckHttpRequestMethod(data)) {
                    _buffers.Free(std::move(reqbuf));
                    socket->Close();
                    return;
                }
            }
            const int handleSize = QelCommon::QelFuncs::GetHttpHandleSize(data, false);
            // A positive size is the length of the head; bytes beyond it are body. This comes
            // before the size check, so a head that is complete passes even if the bytes received
            // exceed MaxHeadBytes.
            if (handleSize > 0) {
                // The socket pointer is copied, not moved, because the catch below closes through
                // it when parsing or the callback throws.
                ReqData reqdat{socket, std::move(reqbuf), datLen, handleSize};
                ProcessRequestData(reqdat);
                return;
            }
            // The second test matters when MaxHeadBytes is not below the buffer size: a full
            // buffer would leave 0 bytes to ask for in the read below.
            if (datLen > _limits.MaxHeadBytes || static_cast<size_t>(datLen) == RequestBuffers::kBufferSize) {
                _buffers.Free(std::move(reqbuf));
                Refuse(*socket, AspNetHttpHeaders::Error400());
                return;
            }
            // Until the first byte comes, a single wait of this length applies; after that each
            // wait is what the head's deadline has left.
            int64_t wait = _limits.FirstReceiveMsec;
            if (deadline.Started()) {
                // The whole head has its time, however it trickles in.
                const int64_t now = QelCommon::MonotonicMs();
                if (deadline.Expired(now)) {
                    _buffers.Free(std::move(reqbuf));
                    Refuse(*socket, AspNetHttpHeaders::RequestTimeout408());
                    return;
                }
                wait = deadline.LeftMs(now);
            }
            socket->ReadTimeout(static_cast<int>(std::clamp<int64_t>(wait, 1, INT32_MAX)));
            const int r = socket->Read(reqbuf->data() + datLen, static_cast<int>(RequestBuffers::kBufferSize) - datLen);
            if (r > 0) {
                if (!deadline.Started())
                    deadline.Start(QelCommon::MonotonicMs());
                deadline.Add(r);
                datLen += r;
                continue;
            }
            // Silence before the first byte, a peer that closed or an error:
            // closed without a reply. A wait that ran out mid-head is judged
            // above.
            if (r < 0 || !deadline.Started()) {
                _buffers.Free(std::move(reqbuf));
                socket->Close();
                return;
            }
        }
    } catch (...) {
        // Whatever broke, this connection is over now, not when the socket
        // happens to be dropped.
        if (_systemLog)
            _systemLog(std::string("* Error: QelAspd request intake: ") +
                       QelCommon::UnhandledException::Describe(std::current_exception()));
        socket->Close();
    }
}

void RequestPreprocessor::ProcessRequestData(ReqData& reqdat)
{
    QelBlockSocket& socket = *reqdat.Socket;
    // These views point into the pooled buffer, so verb, target and body are copied into the
    // record before the buffer is freed.
    const std::span<const uint8_t> buffer(reqdat.Buffer->data(), static_cast<size_t>(reqdat.DataSize));
    const auto head = buffer.first(static_cast<size_t>(reqdat.HandleSize));
    int next = 0;
    const auto line = QelCommon::QelFuncs::GetLine(head, next);

    // The table starts where the request line ended and takes the rest of the head: a head of 200
    // bytes with next at 30 leaves 170.
    auto header = QelCommon::RequestHttpHeader(buffer, next, reqdat.HandleSize - next);
    if (header.Bad()) {
        _buffers.Free(std::move(reqdat.Buffer));
        Refuse(socket, AspNetHttpHeaders::Error400());
        return;
    }
    const auto split = [&]() -> std::optional<QelCommon::HttpFirstLineHelper::RequestLine> {
        try {
            return QelCommon::HttpFirstLineHelper::Split(line);
        } catch (const std::invalid_argument&) {
            return std::nullopt;  // no URL between method and version: no method either
        }
    }();
    // A request line that cannot be split is closed without an answer, unlike a bad header table,
    // which gets the 400.
    if (!split) {
        _buffers.Free(std::move(reqdat.Buffer));
        socket.Close();
        return;
    }

    std::shared_ptr<RequestData> record = _records->GetOne();
    RequestData& rdt = *record;
    rdt.SetHeader(std::move(header));
    // With 500 bytes received and a head of 420, the first 80 body bytes travel with the record;
    // the reader gets the rest from the socket.
    if (reqdat.DataSize > reqdat.HandleSize)
        rdt.RequestBody.emplace(buffer.begin() + reqdat.HandleSize, buffer.end());
    rdt.Verb.assign(split->Method);
    rdt.HttpProtocol.assign(split->Version);

    // The target's bytes as they came; the query starts at the first '?'.
    const std::string target(split->Url.begin(), split->Url.end());
    // For /a?x=1?y the path is /a and the query x=1?y. A target that begins with the mark becomes
    // the query as it stands, and the path is then /.
    const size_t q = target.find('?');
    if (q == std::string::npos) {
        rdt.RawUrl = target;
        rdt.QueryString.clear();
    } else if (q == 0) {
        rdt.QueryString = target;
        rdt.RawUrl.assign(1, '/');
    } else {
        rdt.RawUrl.assign(QelCommon::ConfigText::Trim(std::string_view(target).substr(0, q)));
        rdt.QueryString.assign(QelCommon::ConfigText::Trim(std::string_view(target).substr(q + 1)));
    }
    rdt.PrimitiveUrlPath = GetSafePath(rdt.RawUrl);

    const std::string host = rdt.GetHeaderValue("Host");
    if (!host.empty())
        ParseHost(host, rdt.HostAddrOrDomain, rdt.HostPort);
    // The Host header comes first; the socket's local address and port fill in only what it left
    // empty or 0.
    const auto local = socket.LocalAddress();
    if (rdt.HostAddrOrDomain.empty())
        rdt.HostAddrOrDomain = local.Address;
    if (rdt.HostPort == 0)
        rdt.HostPort = local.Port;

    rdt.Socket = reqdat.Socket;
    _buffers.Free(std::move(reqdat.Buffer));
    // Replaces the waits used for the head, and does so before the callback, since the record and
    // its socket belong to the next stage from then on.
    socket.WriteTimeout(_limits.RequestSendMsec);
    socket.ReadTimeout(_limits.RequestReceiveMsec);
    _callback(std::move(record));
}

// Splits at both kinds of slash and joins the kept segments with '/', so /a/./b\..\c/ becomes
// /a/c/.
std::string RequestPreprocessor::GetSafePath(std::string_view path)
{
    if (path.empty())
        return "/";
    // Only a '/' the client wrote keeps its place: a path ending in a
    // backslash names the file, so the default-page redirect still applies.
    const bool trailingSlash = path.back() == '/';
    // Built in place, one allocation whatever the number of segments: a
    // ".." takes the last segment off the end again.
    std::string result;
    // The extra byte is for a path without a leading slash: a/b grows to /a/b.
    result.reserve(path.size() + 1);
    // A start equal to the size is still valid and gives an empty part; after the last segment
    // start is one more than the size, which ends the loop.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == ".." || part == "...") {
            // A non-empty result begins with '/', so rfind finds one. Steps above the root are
            // dropped: /../a becomes /a.
            if (!result.empty())
                result.resize(result.rfind('/'));
            continue;
        }
        // Four dots in a row anywhere in a segment discard the whole path in favour of the root,
        // whatever was collected so far.
        if (part.find("....") != std::string_view::npos)
            return "/";
        result += '/';
        result += part;
    }
    if (result.empty())
        return "/";
    if (trailingSlash)
        result += '/';
    return result;
}

void RequestPreprocessor::ParseHost(std::string_view hostLine, std::string& hostDomain, int32_t& hostPort)
{
    // Zeroed first, because the caller takes 0 to mean that no port was given and then uses the
    // local one.
    hostPort = 0;
    QelCommon::HttpRequestHead::ParseHost(hostLine, hostDomain, hostPort);
}

}  // namespace QelAspd::AspxCore
