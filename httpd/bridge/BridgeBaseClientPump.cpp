// BridgeBase's client pump: the rest of the request body to the upstream,
// and after an accepted upgrade the client's side of the tunnel.
#include "httpd/bridge/BridgeBase.h"

#include "common/UnixSocketApis.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/connection/HttpdHttpHandles.h"

#include <algorithm>
#include <span>
#include <utility>

namespace QelHttpd::Bridge {

using Handles = Httpd::HttpdHttpHandles;

namespace {

int64_t Now() noexcept { return TimeHelper::MonoMsec(); }

}  // namespace

void BridgeBase::StartPump()
{
    {
        std::lock_guard guard(lock_);
        if (closed_ || stopPump_ || pumpBusy_ || pumpDone_)
            return;
        pumpBusy_ = true;
    }
    PumpRead();
}

BridgeBase::PumpStop BridgeBase::PumpStopLocked(bool failed)
{
    pumpBusy_ = false;
    if (const auto upstream = std::move(upstreamLeft_))
        upstream->Close();  // the end left it to the pump, which no longer uses it
    PumpStop stop;
    stop.End = !handOver_ ? PumpEnd::Free : failed ? PumpEnd::CloseAndFree : PumpEnd::HandOver;
    if (closed_)
        stop.Context = std::move(context_);
    stop.UpstreamEnd = std::exchange(endWaits_, false);
    return stop;
}

void BridgeBase::FinishPump(const PumpStop& stop)
{
    FinishPumpContext(stop.Context, stop.End);
    if (stop.UpstreamEnd)
        EndAtUpstreamClose();
}

void BridgeBase::FinishPumpContext(const std::shared_ptr<RequestContext>& context, PumpEnd end)
{
    if (!context)
        return;
    switch (end) {
    case PumpEnd::HandOver:
        ToNextRequest(context);
        inFlight_.Release();
        return;
    case PumpEnd::CloseAndFree:
        context->Socket()->Close();
        inFlight_.Release();
        break;
    case PumpEnd::Free: {
        // Shutdown left the client's close to the pump's end (and its last
        // page's send, when it sends one).
        std::shared_ptr<ClientCloser> closer;
        {
            std::lock_guard guard(lock_);
            closer = std::move(clientCloser_);
        }
        if (closer)
            closer->Leave();
        break;
    }
    }
    context->Free();
}

void BridgeBase::PumpIdle(bool failed)
{
    PumpStop stop;
    {
        std::lock_guard guard(lock_);
        stop = PumpStopLocked(failed);
    }
    FinishPump(stop);
}

void BridgeBase::PumpRead()
{
    std::shared_ptr<RequestContext> context;
    PumpStop stop;
    bool tunnelMode = false;
    {
        std::lock_guard guard(lock_);
        tunnelMode = pumpDone_ && tunnel_;
        if (closed_ || stopPump_ || (pumpDone_ && !tunnel_) || !context_)
            stop = PumpStopLocked(false);
        else
            context = context_;
    }
    if (!context) {
        FinishPump(stop);
        return;
    }
    try {
        auto buffer = context->Buffer();
        size_t want = buffer.size();
        if (!tunnelMode && body_.Framing == RequestBodyPlan::Kind::Length)
            want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), body_.Remaining));
        uint32_t wait = limits_.ClientRecvSec;
        if (!tunnelMode) {
            // Woken when the body's rate can next fall short; receive waits
            // under 2 s would be taken as 30 s.
            const int64_t ms = bodyRate_.WaitMs(Now());
            wait = static_cast<uint32_t>(std::clamp<int64_t>((ms + 999) / 1000, 2, std::max<uint32_t>(wait, 2)));
        }
        context->Socket()->RecvAsync(buffer.first(want), wait,
                                     [self = shared_from_this()](int received) {
                                         self->OnClientRead(received);
                                     });
    } catch (...) {
        PumpIdle(true);
        Shutdown();
    }
}

void BridgeBase::OnClientRead(int received)
{
    std::shared_ptr<RequestContext> context;
    bool tunnelMode = false;
    {
        std::lock_guard guard(lock_);
        tunnelMode = pumpDone_ && tunnel_;
        if (!closed_ && (tunnelMode || !stopPump_))
            context = context_;
    }
    if (context && received == 0 && !tunnelMode && BodyTooSlow()) {
        AnswerSlowBody();
        return;
    }
    if (!context || received == 0) {
        // A time-out, a cancelled wait, or a pump the response stopped: the
        // flags tell whether to go on.
        PumpRead();
        return;
    }
    const auto upstream = upstream_.load();
    if (received < 0 || !upstream) {
        PumpIdle(true);
        Shutdown();
        return;
    }
    lastActivity_ = Now();
    size_t send = static_cast<size_t>(received);
    bool last = false;
    if (!tunnelMode) {
        const auto bytes = std::span<const uint8_t>(context->Buffer()).first(send);
        if (body_.Framing == RequestBodyPlan::Kind::Length) {
            body_.Remaining -= received;
            last = body_.Remaining <= 0;
        } else {
            const auto scan = body_.Scanner.Feed(bytes);
            if (scan.Status == QelCommon::ChunkedBodyScanner::State::BadFormat) {
                PumpIdle(true);
                Shutdown();
                return;
            }
            if (scan.Status == QelCommon::ChunkedBodyScanner::State::End) {
                send = scan.EndOffset;
                last = true;
            }
        }
    }
    if (!tunnelMode) {
        bodyRate_.Add(received);
        if (!last && BodyTooSlow()) {
            AnswerSlowBody();
            return;
        }
    }
    if (last) {
        // The whole body is on its way: the upstream may answer before this
        // send's completion comes back.
        std::lock_guard guard(lock_);
        pumpDone_ = true;
    }
    if (send == 0) {
        OnBodySent(true, last);
        return;
    }
    NoDelayOnce(*upstream);
    upstream->SendAsync(std::span<const uint8_t>(context->Buffer()).first(send), limits_.BodySendSec,
                        [self = shared_from_this(), last](bool ok) {
                            self->OnBodySent(ok, last);
                        });
}

void BridgeBase::OnBodySent(bool ok, bool)
{
    if (!ok) {
        bool tunnel = false;
        {
            std::lock_guard guard(lock_);
            closeAfter_ = true;
            bodyFailed_ = true;
            tunnel = tunnel_;
        }
        PumpIdle(true);
        // A tunnel whose upstream takes nothing more is over both ways: a
        // one-way tunnel would drop the client's bytes unseen. Otherwise the
        // upstream may have answered (or still answer): the client is no
        // longer read, and the response relay ends the exchange, with a 502
        // when no response comes, and as a cut when it is delimited by the
        // upstream's close. The client connection ends with it, its body
        // not read whole.
        if (tunnel)
            Shutdown();
        return;
    }
    PumpRead();
}

void BridgeBase::NoDelayOnce(QelNetEngine::Sockets::QelSocket& upstream)
{
    if (!noDelay_.exchange(true))
        QelCommon::UnixSocketApis::SetNoDelay(upstream.SocketHandle(), true);
}

bool BridgeBase::BodyTooSlow() { return bodyRate_.TooSlow(Now()); }

void BridgeBase::AnswerSlowBody()
{
    // The client is closed, with a 408 when nothing of the response went
    // out yet.
    PumpIdle(true);
    Shutdown(Handles::HttpHandle_408(), 10, 408);
}

void BridgeBase::StartTunnel()
{
    std::shared_ptr<RequestContext> context;
    {
        std::lock_guard guard(lock_);
        tunnel_ = true;
        if (closed_ || pumpBusy_ || !pumpDone_ || !context_)
            return;  // a pump still busy with the body goes on as the tunnel
        pumpBusy_ = true;
        context = context_;
    }
    // Bytes the client sent right behind its upgrade request go first.
    const int32_t early = context->IsAlive() ? context->DataLength() : 0;
    const auto upstream = upstream_.load();
    if (early <= 0 || !upstream) {
        PumpRead();
        return;
    }
    context->DataLength(0);
    NoDelayOnce(*upstream);
    upstream->SendAsync(std::span<const uint8_t>(context->Buffer()).first(static_cast<size_t>(early)),
                        limits_.BodySendSec, [self = shared_from_this()](bool ok) {
                            self->OnBodySent(ok, false);
                        });
}

}  // namespace QelHttpd::Bridge
