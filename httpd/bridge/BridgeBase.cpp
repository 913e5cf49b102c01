// BridgeBase's start and end: its limits, the request head sent to the
// upstream, and the end and close paths both chains come to (the chains:
// BridgeBaseClientPump.cpp, BridgeBaseResponseRelay.cpp).
#include "httpd/bridge/BridgeBase.h"

#include "engine/Immortal.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/logging/Log.h"
#include "httpd/logging/ThrottledSysLog.h"
#include "httpd/memory/MemoryPools.h"
#include "net/EventLoops.h"

#include <algorithm>
#include <sys/socket.h>
#include <string_view>
#include <unordered_map>

namespace QelHttpd::Bridge {

using Handles = Httpd::HttpdHttpHandles;

namespace {

std::mutex g_limitsLock;
BridgeBase::Limits g_limits;
std::atomic<uint64_t> g_hostIndex{0};

// The open tunnels, for the stop to close. Touched only when a tunnel opens
// or its bridge ends, and by the stop. Never destroyed: a bridge may end on
// a loop thread while the process exits.
struct OpenTunnels {
    std::mutex Lock;
    std::unordered_map<const BridgeBase*, std::weak_ptr<BridgeBase>> Bridges;
};

OpenTunnels& Tunnels()
{
    static QelEpollEngine::Immortal<OpenTunnels> tunnels;
    return *tunnels;
}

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
    : upstream_(upstream), target_(std::move(upstream)), lastActivity_(Now()), limits_(GetLimits())
{
    live_.fetch_add(1);
}

BridgeBase::~BridgeBase()
{
    if (listed_.load()) {
        std::lock_guard guard(Tunnels().Lock);
        Tunnels().Bridges.erase(this);
    }
    if (auto upstream = upstream_.exchange(nullptr))
        upstream->Close();
    live_.fetch_sub(1);
}

void BridgeBase::CloseTunnels()
{
    std::vector<std::shared_ptr<BridgeBase>> open;
    {
        std::lock_guard guard(Tunnels().Lock);
        for (const auto& [bridge, weak] : Tunnels().Bridges)
            if (auto tunnel = weak.lock())
                open.push_back(std::move(tunnel));
    }
    for (const auto& tunnel : open)
        tunnel->Shutdown();
}

void BridgeBase::ListTunnel()
{
    {
        std::lock_guard guard(Tunnels().Lock);
        Tunnels().Bridges.emplace(this, weak_from_this());
    }
    listed_ = true;
    inFlight_.Release();
    // A stop that began before the listing did not see it.
    if (ConnectionLimit::Stopping.load())
        Shutdown();
}

bool BridgeBase::ResponsePreprocess(std::span<uint8_t>, size_t&) { return true; }

std::string BridgeBase::TargetName() const
{
    if (!target_)
        return "(none)";
    const auto& address = target_->RemoteAddrInfo();
    if (target_->IsUnixSocket())
        return "unix:" + address.Address;
    return address.Address + ":" + std::to_string(address.Port);
}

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
    // As the head builder left it: an upgrade to h2c goes on as an
    // ordinary request.
    upgrade_ = request->Upgrade;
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
    // The context's count of the request ends with its reset; the bridge's
    // own count takes over first.
    inFlight_.Take();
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
        RelayLog("no upstream connection for the request; answered 502");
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
        RelayLog("the request head could not be sent to the upstream; answered 502");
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

// ---- the end ----

void BridgeBase::UpstreamEnded(std::string_view cause)
{
    if (!response_->FinalHeadSeen()) {
        // The upstream ended before its response (interim heads aside).
        RelayLog("no response from the upstream: " + std::string(cause) + "; answered 502");
        Shutdown(Handles::Error502(), 10, 502);
        return;
    }
    if (response_->Tunnel()) {
        Shutdown();
        return;
    }
    const auto upstream = upstream_.load();
    if (response_->UntilClose() && upstream && upstream->PeerEndedOrderly()) {
        EndAtUpstreamClose();
        return;
    }
    // Any other end (a reset, a TLS stream without close_notify, a framed
    // body short of its end) leaves the body unfinished, a cut the client
    // must see.
    CutResponse("the upstream's connection ended before its answer did");
}

void BridgeBase::EndAtUpstreamClose()
{
    bool whole = false;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        if (pumpDone_ && pumpBusy_ && !bodyFailed_) {
            // The body's last piece is on its way: its send decides, and
            // the pump comes back here when it is done.
            endWaits_ = true;
            return;
        }
        // An upstream that fails while it is still owed body (or whose
        // body send failed) may show only a plain end of stream: a send
        // can take the reset's report before the receive, and a killed
        // local process closes its socket as a clean close does. Its
        // answer is then as unfinished as its request.
        whole = pumpDone_ && !bodyFailed_;
        if (whole)
            response_->EndAtClose();
    }
    if (!whole) {
        CutResponse("the upstream ended its answer before it had the whole request body");
        return;
    }
    // The body ends with the upstream's orderly close: the last chunk says
    // so, or the client's own close.
    if (!response_->ChunkedOut()) {
        Shutdown();
        return;
    }
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    Shutdown(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLastChunk.data()), kLastChunk.size()),
             limits_.ClientSendSec);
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
    if (context) {
        ToNextRequest(context);
        inFlight_.Release();
    }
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

void BridgeBase::RelayLog(std::string_view what)
{
    std::string site;
    std::string path;
    {
        std::lock_guard guard(lock_);
        const Log::AccessLogInfo* record = nullptr;
        if (response_)
            record = response_->Record();
        else if (context_ && context_->Request())
            record = context_->Request()->AccessLogRecord.get();
        if (record) {
            site = record->SiteName;
            path = record->Path;
        }
    }
    const std::string target = TargetName();
    // A broken upstream fails every request alike: one line a second for
    // each site, target and kind of failure, with a count of the rest.
    std::string key = site;
    key.append(1, '\n').append(target).append(1, '\n').append(what);
    ThrottledSysLog::ConnectFailures().Write(key, "* ERROR: Bridge: " + std::string(what) + " (site '" + site +
                                                      "', target " + target + ", path " + path + ")");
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

void BridgeBase::Shutdown(std::span<const uint8_t> page, uint32_t pageSec, int status)
{
    std::shared_ptr<RequestContext> context;
    std::shared_ptr<ClientCloser> closer;
    bool freeNow = false;
    bool abortive = false;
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
        // A response cut short, whoever ends it: a client that has only the
        // close to find its body's end learns of the cut from a reset; an
        // orderly close would pass the body as whole. A chunked one stays
        // without its last chunk.
        abortive = wrote_ && response_ && !response_->IsComplete() && !response_->Tunnel() &&
                   response_->CloseDelimitedToClient();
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
    if (!context) {
        inFlight_.Release();
        return;
    }
    // The request stays in flight until the client is closed.
    closer->InFlight.Take();
    inFlight_.Release();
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
