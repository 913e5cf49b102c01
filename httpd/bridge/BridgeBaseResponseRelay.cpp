// BridgeBase's response relay: the upstream's response read, framed and
// written to the client as each buffer arrives, up to its end.
#include "httpd/bridge/BridgeBase.h"

#include "common/HttpChunkedHelper.h"

#include "httpd/bridge/ResponseChunks.h"

#include "httpd/base/TimeHelper.h"
#include "httpd/connection/HttpdHttpHandles.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace QelHttpd::Bridge {

using Handles = Httpd::HttpdHttpHandles;

namespace {

int64_t Now() noexcept { return TimeHelper::MonoMsec(); }

}  // namespace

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
            RelayLog("no response from the upstream within " + std::to_string(limits_.NoResponseMsec / 1000) +
                     " s; answered 504");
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
        CutResponse("the upstream went silent before the end of its answer");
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
        CutResponse("the upstream's chunked body broke its chunk syntax");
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
    RelayLog("the upstream's response head is refused: " + std::string(problem) + "; answered 502");
    Shutdown(Handles::Error502(), 10, 502);
}

void BridgeBase::CutResponse(std::string_view why)
{
    RelayLog(std::string(why) + "; the response is cut");
    Shutdown();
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
        QelCommon::HttpChunkedHelper::AppendChunk(send, out_);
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
        ListTunnel();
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

}  // namespace QelHttpd::Bridge
