#include "httpd/bridge/BridgeBase.h"

#include "httpd/bridge/ResponseChunks.h"

#include "httpd/base/TimeHelper.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/logging/Log.h"
#include "httpd/memory/MemoryPools.h"
#include "net/EventLoops.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <string_view>

namespace QelHttpd::Bridge {

using Handles = Httpd::HttpdHttpHandles;

namespace {

std::mutex g_limitsLock;
BridgeBase::Limits g_limits;
std::atomic<uint64_t> g_hostIndex{0};

int64_t Now() noexcept { return TimeHelper::MonoMsec(); }

// An answer to HEAD carries no body: a canned page is cut after its head.
std::span<const uint8_t> ForHead(std::span<const uint8_t> page)
{
    static constexpr std::string_view kEnd = "\r\n\r\n";
    const auto end = std::search(page.begin(), page.end(), kEnd.begin(), kEnd.end());
    return end == page.end() ? page : page.first(static_cast<size_t>(end - page.begin()) + kEnd.size());
}

}  // namespace

BridgeBase::Limits BridgeBase::GetLimits() noexcept
{
    std::lock_guard guard(g_limitsLock);
    return g_limits;
}

void BridgeBase::SetLimits(const Limits& limits) noexcept
{
    std::lock_guard guard(g_limitsLock);
    g_limits = limits;
}

uint64_t BridgeBase::NextHostIndex() noexcept { return g_hostIndex.fetch_add(1, std::memory_order_relaxed) + 1; }

BridgeBase::BridgeBase(std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream)
    : upstream_(std::move(upstream)), lastActivity_(Now()), limits_(GetLimits())
{
    live_.fetch_add(1);
}

BridgeBase::~BridgeBase()
{
    if (auto upstream = upstream_.exchange(nullptr))
        upstream->Close();
    live_.fetch_sub(1);
}

bool BridgeBase::ResponsePreprocess(std::span<uint8_t>, size_t&) { return true; }

void BridgeBase::CloseUpstream(bool exchangeOver)
{
    auto upstream = upstream_.exchange(nullptr);
    if (!upstream)
        return;
    {
        std::lock_guard guard(lock_);
        if (pumpBusy_) {
            // A body send may be running on its descriptor: shut down now
            // (the send fails at once), closed when the pump stops.
            if (const int fd = upstream->SocketHandle(); fd > 2)
                ::shutdown(fd, SHUT_RDWR);
            upstreamLeft_ = std::move(upstream);
            return;
        }
    }
    exchangeOver ? upstream->CloseAbortive() : upstream->Close();
}

bool BridgeBase::IsClosed()
{
    std::lock_guard guard(lock_);
    return closed_;
}

void BridgeBase::SwapAsync(const std::shared_ptr<RequestContext>& context)
{
    {
        std::lock_guard guard(lock_);
        context_ = context;
    }
    try {
        MainSwapAsync(context);
    } catch (...) {
        Shutdown();
    }
}

// ---- the request ----

void BridgeBase::MainSwapAsync(const std::shared_ptr<RequestContext>& context)
{
    const auto& client = context->Socket();
    RequestData* request = context->Request();
    if (!client->IsConnected() || !request) {
        Shutdown();
        return;
    }
    upgrade_ = request->Upgrade;
    headRequest_ = request->Method == "HEAD";
    const auto buffered =
        std::span<const uint8_t>(context->Buffer()).first(static_cast<size_t>(context->DataLength()));
    body_ = RequestBodyPlan::Of(buffered, *request);
    if (body_.Framing == RequestBodyPlan::Kind::Unsupported) {
        Shutdown(Handles::HttpHandle_501(), 10, 501);
        return;
    }
    if (body_.Framing == RequestBodyPlan::Kind::BadChunked) {
        Shutdown(Handles::HttpHandle_400(), 30, 400);
        return;
    }
    const bool chunked = body_.Framing == RequestBodyPlan::Kind::Chunked;
    request->BodyRead = true;  // the bridge forwards it
    const bool keepClient = context->WillKeepAlive();
    std::vector<uint8_t> head;
    try {
        head = RequestPreprocess(*request, ClientEndpoints::Of(*client), keepClient);
    } catch (...) {
        head.clear();
    }
    if (head.empty()) {
        Shutdown(Handles::HttpHandle_400(), 30, 400);
        return;
    }
    const auto body = buffered.subspan(std::min(buffered.size(), static_cast<size_t>(request->HeadLength)));
    head.insert(head.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body_.InBuffer));

    response_.emplace(std::move(request->AccessLogRecord), upgrade_, keepClient, headRequest_);
    response_->ForClient(request->IsHttp11);
    if (chunked) {
        // Where a chunked body ends is known only here: the connection ends
        // with this request.
        context->KeepAlive(false);
        context->DataLength(0);
    }
    context->Reset(0);  // keeps the bytes of a pipelined request behind the body
    {
        std::lock_guard guard(lock_);
        pumpDone_ = chunked ? body_.ChunkedDone : body_.Remaining <= 0;
    }
    buffer_ = RespMemoryPool::Alloc();
    head_ = std::move(head);
    lastActivity_ = Now();
    bodyRate_ = QelCommon::BodyRate(limits_.Request);
    bodyRate_.Start(Now());
    bodyRate_.Add(static_cast<int64_t>(body_.InBuffer));
    const auto upstream = upstream_.load();
    if (!upstream) {
        Log::WriteSysLog("* ERROR: Bridge: no upstream connection for the request; answered 502");
        Shutdown(Handles::Error502(), 10, 502);
        return;
    }
    upstream->SendAsync(head_, limits_.HeadSendSec, [self = shared_from_this()](bool ok) {
        self->OnHeadSent(ok);
    });
}

void BridgeBase::OnHeadSent(bool ok)
{
    std::vector<uint8_t>().swap(head_);
    if (!ok) {
        Log::WriteSysLog("* ERROR: Bridge: the request head could not be sent to the upstream; answered 502");
        Shutdown(Handles::Error502(), 10, 502);
        return;
    }
    lastActivity_ = Now();
    // The answer to a head just sent is hardly ever there yet: the first
    // read waits for it at once instead of finding the socket empty first.
    if (const auto upstream = upstream_.load())
        upstream->NoteShortRead(true);
    StartPump();
    BackReadWriteAsync();
}

// ---- the response relay ----

void BridgeBase::BackReadWriteAsync()
{
    if (IsClosed())
        return;
    const auto upstream = upstream_.load();
    if (!upstream || !upstream->IsConnected()) {
        UpstreamEnded("the upstream connection ended");
        return;
    }
    // Until the head is parsed, room is kept for a rewritten Location line.
    const size_t reserve = response_->FinalHeadSeen() ? 0 : 2048;
    const auto memory = buffer_.Memory();
    if (pending_ + reserve >= memory.size()) {
        UpstreamEnded("the response head does not fit the relay buffer");
        return;
    }
    uint32_t wait = limits_.RespondedRecvSec;
    if (!response_->FinalHeadSeen()) {
        // No wait runs past the no-response limit, so the 504 comes on
        // time rather than after a whole further wait.
        const int64_t left = limits_.NoResponseMsec - (Now() - lastActivity_.load());
        const int64_t sec = std::clamp<int64_t>((left + 999) / 1000, 2, std::max<uint32_t>(limits_.FirstRecvSec, 2));
        wait = static_cast<uint32_t>(sec);
    }
    upstream->RecvAsync(memory.subspan(pending_, memory.size() - reserve - pending_), wait,
                        [self = shared_from_this()](int received) {
                            self->OnUpstreamRead(received);
                        });
}

void BridgeBase::OnUpstreamRead(int received)
{
    if (IsClosed())
        return;
    if (received < 0) {
        UpstreamEnded("the upstream closed the connection or failed");
        return;
    }
    if (received == 0) {
        const int64_t idle = Now() - lastActivity_.load();
        if (!response_->FinalHeadSeen()) {
            if (idle < limits_.NoResponseMsec) {
                BackReadWriteAsync();
                return;
            }
            Log::WriteSysLog("* ERROR: Bridge: no response from the upstream within " +
                             std::to_string(limits_.NoResponseMsec / 1000) + " s; answered 504");
            Shutdown(Handles::HttpHandle_504(), 30, 504);
            return;
        }
        // A tunnel waits while either side talks; a response that went
        // silent ends, unfinished.
        if (response_->Tunnel()) {
            if (idle < limits_.TunnelIdleMsec)
                BackReadWriteAsync();
            else
                Shutdown();
            return;
        }
        CutResponse();
        return;
    }
    lastActivity_ = Now();
    pending_ += static_cast<size_t>(received);
    Process();
}

void BridgeBase::Process()
{
    const auto memory = buffer_.Memory();
    if (!response_->FinalHeadSeen()) {
        size_t length = pending_;
        if (!ResponsePreprocess(memory, length)) {
            RefuseResponse("the rewritten Location line does not fit the relay buffer");
            return;
        }
        pending_ = length;
    }
    ResponsePreprocessor::Result result;
    {
        // The pump may answer 408 and log it meanwhile: the record is
        // touched under the lock only.
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        result = response_->Parse(memory.first(pending_));
    }
    switch (result.Status) {
    case ResponsePreprocessor::NeedMore:
        BackReadWriteAsync();
        return;
    case ResponsePreprocessor::Refused:
        RefuseResponse(response_->Problem());
        return;
    case ResponsePreprocessor::Cut:
        Log::WriteSysLog("* ERROR: Bridge: the upstream's chunked body broke its chunk syntax; the response is cut");
        CutResponse();
        return;
    default:
        break;
    }
    if (response_->FinalHeadSeen() && !response_->Tunnel() && !responseStarted_) {
        responseStarted_ = true;
        StopPumpForResponse();
    }
    WriteToClientAsync(result, result.Status == ResponsePreprocessor::Complete);
}

void BridgeBase::RefuseResponse(std::string_view problem)
{
    Log::WriteSysLog("* ERROR: Bridge: the upstream's response head is refused: " + std::string(problem) +
                     "; answered 502");
    Shutdown(Handles::Error502(), 10, 502);
}

void BridgeBase::CutResponse()
{
    // Without framing of its own to show it, the client learns of the cut
    // from a reset: an orderly close would pass the body as whole.
    Shutdown({}, 0, 0, response_->CloseDelimitedToClient());
}

void BridgeBase::StopPumpForResponse()
{
    std::shared_ptr<RequestContext> context;
    {
        std::lock_guard guard(lock_);
        if (!pumpDone_) {
            // The upstream answers before it has the whole body and may be
            // reading it as it answers: the rest of the body still goes to
            // it. The client is closed after the response, so nothing the
            // pump reads belongs to a next request.
            closeAfter_ = true;
            return;
        }
        stopPump_ = true;
        if (pumpBusy_)
            context = context_;
    }
    if (context)
        context->Socket()->CancelEventListen();  // the pending client read ends at once
}

void BridgeBase::WriteToClientAsync(const ResponsePreprocessor::Result& result, bool complete)
{
    const size_t bytes = result.Consumed;
    const size_t head = result.Head;
    if (head == 0 && result.Body.empty()) {
        OnClientWritten(true, bytes, complete);
        return;
    }
    std::shared_ptr<RequestContext> context;
    bool close = false;
    {
        std::lock_guard guard(lock_);
        if (!closed_) {
            context = context_;
            // Interim heads leave room for an answer of the bridge's own.
            wrote_ = wrote_ || response_->FinalHeadSeen();
        }
        close = closeAfter_;
    }
    if (!context || !context->Socket()->IsConnected()) {
        Shutdown();
        return;
    }
    const auto& client = context->Socket();
    std::span<const uint8_t> send = result.Body;
    std::span<const uint8_t> behind;
    if (response_->ChunkedOut()) {
        // A body the upstream ends by closing goes in chunks of the relay's
        // own, framed around its bytes here (its head, when it comes with
        // it, as the relay writes it).
        out_.clear();
        // Room for the edits and a chunk's framing: the buffer grows once.
        out_.reserve(head + send.size() + 96);
        if (head > 0)
            response_->RenderHead(buffer_.Memory().first(head), close, out_);
        AppendChunk(send, out_);
        send = out_;
    } else if (head > 0) {
        const auto lying = buffer_.Memory().first(head);
        // The body follows its head in the relay buffer unless the chunks
        // were taken out of it.
        const bool adjoining = send.empty() || send.data() == lying.data() + head;
        if (adjoining && response_->HeadGoesAsIs(lying, close)) {
            send = {lying.data(), head + send.size()};
        } else {
            // A head as the relay writes it (its version, its connection
            // line, no hop-by-hop fields) goes first, the body behind it
            // from where it lies. The head is written into the relay
            // buffer's free end, which no receive uses before this send is
            // done, or apart when it does not fit there. A TLS client gets
            // both in one record, as the writer would encrypt each part on
            // its own.
            const bool tls = client->Ssl() != nullptr;
            const auto room = buffer_.Memory().subspan(pending_);
            const size_t written = tls ? 0 : response_->RenderHeadInto(lying, close, room);
            if (written > 0) {
                behind = send;
                send = room.first(written);
            } else {
                out_.clear();
                out_.reserve(head + 64 + (tls ? send.size() : 0));
                response_->RenderHead(lying, close, out_);
                if (tls)
                    out_.insert(out_.end(), send.begin(), send.end());
                else
                    behind = send;
                send = out_;
            }
        }
    }
    if (send.empty() && behind.empty()) {
        OnClientWritten(true, bytes, complete);
        return;
    }
    client->SendAsync(send, behind, limits_.ClientSendSec, [self = shared_from_this(), bytes, complete](bool ok) {
        self->OnClientWritten(ok, bytes, complete);
    });
}

void BridgeBase::OnClientWritten(bool ok, size_t bytes, bool complete)
{
    if (!ok) {
        Shutdown();
        return;
    }
    if (IsClosed())
        return;
    if (bytes > 0)
        lastActivity_ = Now();
    if (response_->Tunnel() && !tunnelStarted_) {
        tunnelStarted_ = true;
        StartTunnel();
    }
    if (complete) {
        Finish();
        return;
    }
    const size_t rest = pending_ - bytes;
    if (rest > 0) {
        // An interim head went out; what follows it is looked at again.
        const auto memory = buffer_.Memory();
        std::memmove(memory.data(), memory.data() + bytes, rest);
        pending_ = rest;
        Process();
        return;
    }
    pending_ = 0;
    BackReadWriteAsync();
}

void BridgeBase::UpstreamEnded(std::string_view cause)
{
    if (!response_->FinalHeadSeen()) {
        // The upstream ended before its response (interim heads aside).
        Log::WriteSysLog("* ERROR: Bridge: no response from the upstream: " + std::string(cause) + "; answered 502");
        Shutdown(Handles::Error502(), 10, 502);
        return;
    }
    if (response_->Tunnel()) {
        Shutdown();
        return;
    }
    const auto upstream = upstream_.load();
    if (response_->UntilClose() && upstream && upstream->PeerEndedOrderly()) {
        // The upstream's orderly close ends its body: the last chunk says
        // so, or the client's own close. Any other end (a reset, a TLS
        // stream without close_notify) leaves the body unfinished, a cut
        // the client must see.
        if (!response_->ChunkedOut()) {
            Shutdown();
            return;
        }
        static constexpr std::string_view kLastChunk = "0\r\n\r\n";
        Shutdown(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLastChunk.data()), kLastChunk.size()),
                 limits_.ClientSendSec);
        return;
    }
    CutResponse();
}

void BridgeBase::Finish()
{
    bool exchangeOver = false;
    {
        std::lock_guard guard(lock_);
        exchangeOver = !closed_ && pumpDone_ && !pumpBusy_ && !closeAfter_ && !response_->Tunnel();
    }
    // Never reused for another request. When both directions are done the
    // connection is reset rather than half-closed: the side that closes
    // first keeps the TIME_WAIT, and one per request would use up the
    // local ports toward a target.
    CloseUpstream(exchangeOver);
    std::shared_ptr<RequestContext> context;
    bool keep = false;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        keep = !closeAfter_ && pumpDone_ && response_->KeepAlive() && !response_->Tunnel() && context_;
        if (keep) {
            closed_ = true;
            if (pumpBusy_)
                handOver_ = true;  // the body's last send is still in flight
            else
                context = std::move(context_);
        }
    }
    if (!keep) {
        Shutdown();
        return;
    }
    buffer_.Free();
    if (context)
        ToNextRequest(context);
}

void BridgeBase::ToNextRequest(const std::shared_ptr<RequestContext>& context)
{
    const auto next = [context] {
        try {
            if (context->IsAlive() && context->Socket()->IsConnected()) {
                context->ToNext();
                return;
            }
        } catch (...) {
        }
        context->Socket()->Close();
        context->Free();
    };
    // A pipelined request already buffered is routed on the client's own
    // loop (the relay may have ended on the upstream's); otherwise ToNext
    // only starts a receive, which completes on that loop anyway.
    bool pipelined = false;
    try {
        pipelined = context->IsAlive() && context->DataLength() > 0;
    } catch (...) {
    }
    if (pipelined)
        QelNetEngine::EventLoops::RunOnLoop(context->Socket()->SocketHandle(), next);
    else
        next();
}

void BridgeBase::LogStatusLocked(int status)
{
    Log::AccessLogInfo* record = nullptr;
    if (response_) {
        record = response_->Record();
    } else if (context_) {
        if (RequestData* request = context_->Request())
            record = request->AccessLogRecord.get();
    }
    if (!record || record->OutputDone)
        return;
    record->Status = status;
    record->Output();
}

void BridgeBase::Shutdown(std::span<const uint8_t> page, uint32_t pageSec, int status, bool abortive)
{
    std::shared_ptr<RequestContext> context;
    std::shared_ptr<ClientCloser> closer;
    bool freeNow = false;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        if (status > 0) {
            if (wrote_)
                page = {};  // the response went out in part: no second answer
            else
                LogStatusLocked(status);
        }
        closed_ = true;
        context = context_;
        freeNow = !pumpBusy_;
        if (freeNow)
            context_.reset();
        if (context) {
            // The pump, when busy, closes the client at its end, after
            // this side's part.
            closer = std::make_shared<ClientCloser>();
            closer->Socket = context->Socket();
            closer->Abortive = abortive;
            closer->Parties = freeNow ? 1 : 2;
            if (!freeNow)
                clientCloser_ = closer;
        }
    }
    CloseUpstream();
    if (!context)
        return;
    const auto socket = context->Socket();
    if (!freeNow)
        socket->CancelEventListen();  // the pump frees the context when its read ends
    if (!page.empty() && socket->IsConnected()) {
        if (headRequest_)
            page = ForHead(page);
        socket->SendAsync(page, pageSec, [closer](bool) { closer->Leave(); });
    } else {
        closer->Leave();
    }
    if (freeNow)
        context->Free();
}

}  // namespace QelHttpd::Bridge
