/*
 * Carries one client request to a FastCGI responder and its answer back. Process chooses how to
 * connect, SendRequestToServer sends the request, and the connector then calls in with records,
 * read pauses and time-outs. Each such call leaves its continuation in step_; FlushThen sends the
 * gathered output, and Flushed resumes or ends according to afterFlush_. state_ goes from 0 to 1
 * once, which settles who lets go of the client connection. Callbacks keep the worker alive
 * through shared_from_this, so a shared_ptr must own it before Process runs.
 */
#include "httpd/fastcgi/FastCgiWorker.h"

#include "common/TextEncoding.h"
#include "common/UnixSocketApis.h"
#include "httpd/connection/CannedAnswer.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/fastcgi/FastCgiNameValuePair.h"
#include "httpd/fastcgi/FastCgiParams.h"
#include "httpd/fastcgi/FastCgiRequestId.h"
#include "httpd/logging/Log.h"
#include "httpd/logging/ThrottledSysLog.h"
#include "net/AsyncConnect.h"
#include "net/EventLoops.h"

#include <arpa/inet.h>
#include <cerrno>

#include <exception>
#include <stdexcept>
#include <system_error>

namespace QelHttpd::FastCgi {

namespace {

using Httpd::HttpdHttpHandles;

constexpr uint32_t kClientSendSec = 30;
constexpr uint32_t kCannedSendSec = 5;

// An IPv4 or IPv6 literal: connected without a look-up.
bool IsNumericAddress(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

FastCgiWorker::FastCgiWorker(std::string host, int32_t port)
    : ipAddress_(std::move(host)), port_(port), requestId_(RequestIds::Next())
{
}

FastCgiWorker::FastCgiWorker(std::string unixPath) : unixPath_(std::move(unixPath)), requestId_(RequestIds::Next())
{
}

// When the last callback lets go of a worker whose request is still open, the request is logged
// and its connection closed here.
FastCgiWorker::~FastCgiWorker()
{
    if (!Finished())
        CloseAll();
}

void FastCgiWorker::WriteSysLog(std::string_view text) { Log::WriteSysLog(text); }

std::string FastCgiWorker::SiteName() const
{
    const RequestData* request = context_ ? context_->Request() : nullptr;
    return request && request->AccessLogRecord ? request->AccessLogRecord->SiteName : std::string();
}

std::string FastCgiWorker::Responder() const
{
    return unixPath_.empty() ? ipAddress_ + ":" + std::to_string(port_) : "unix:" + unixPath_;
}

void FastCgiWorker::ThrottledLog(std::string_view kind, std::string_view text)
{
    // A failing page fails every request alike: one line a second for each
    // site, responder and kind, with a count of the rest.
    const std::string site = SiteName();
    const std::string responder = Responder();
    // The message text is not part of the key, so differing messages of one kind share one limit.
    // The line breaks keep the three parts apart.
    std::string key = site;
    key.append(1, '\n').append(responder).append(1, '\n').append(kind);
    std::string line(text);
    line.append(" (site '").append(site).append("', responder ").append(responder).append(1, ')');
    ThrottledSysLog::ConnectFailures().Write(key, line);
}

std::string FastCgiWorker::HostName() const
{
    const RequestData* request = context_ ? context_->Request() : nullptr;
    return request && request->Host ? *request->Host : std::string();
}

void FastCgiWorker::Process(const std::shared_ptr<RequestContext>& context, std::string_view siteRootPath)
{
    context_ = context;
    // "/var/www//" becomes "/var/www", and "/" becomes empty.
    while (!siteRootPath.empty() && (siteRootPath.back() == '/' || siteRootPath.back() == '\\'))
        siteRootPath.remove_suffix(1);
    documentRoot_ = siteRootPath;
    if (context->Request()->HasTransferEncoding) {
        // Only a body of known length can be passed on, and a script run
        // without its body would answer as if there was none.
        LogStatus(501);
        OutputRecord();
        // With the state at 1, a later CloseAll or the destructor does not log the request or
        // close its connection a second time.
        state_.store(1);
        ended_ = true;
        SendThenClose(context, HttpdHttpHandles::HttpHandle_501(), kCannedSendSec);
        context->Free();
        context_.reset();
        return;
    }
    // A unix connect never waits, so it starts here, on the connection's
    // loop; a TCP connect may wait for its time-out (and a name lookup), so
    // it leaves the loop. Either way the rest never blocks: it goes on
    // wherever the connect ended.
    if (!unixPath_.empty()) {
        GuardedRealProcess();
        return;
    }
    if (!IsNumericAddress(ipAddress_)) {
        // connectMade_ stays false on this path, so SendRequestToServer builds the connector from
        // the host name and port, and the look-up and connect run away from the loop.
        QelNetEngine::EventLoops::RunBlocking([self = shared_from_this()] { self->GuardedRealProcess(); });
        return;
    }
    try {
        QelNetEngine::AsyncConnect::Tcp(ipAddress_, port_, FastCgiConnector::kConnectTimeoutMsec, {},
                                        [self = shared_from_this()](QelCommon::UniqueFd fd, int error) {
                                            // The result has to be stored before
                                            // GuardedRealProcess runs, because SendRequestToServer
                                            // reads these three fields to tell a finished connect
                                            // from one still to be made.
                                            self->connectMade_ = true;
                                            self->connected_ = std::move(fd);
                                            self->connectError_ = error;
                                            self->GuardedRealProcess();
                                        });
    } catch (...) {
        // A connect that could not even be started is reported as one that failed, so the client
        // is answered by the same route.
        connectMade_ = true;
        connectError_ = ENOMEM;
        GuardedRealProcess();
    }
}

// Entry point for whichever thread the connect ended on. RealProcess already turns standard
// exceptions into an answer, so this catches what is left; being noexcept, it must let nothing out
// or the process would terminate. The local self keeps the worker alive until the call returns.
void FastCgiWorker::GuardedRealProcess() noexcept
{
    auto self = shared_from_this();
    try {
        RealProcess();
    } catch (const std::exception& e) {
        WriteSysLog(std::string("Error: QelHttpd.FastCgi.FastCgiWorker.Process(...):\n") + e.what());
        CloseAll();
    } catch (...) {
        WriteSysLog("Error: QelHttpd.FastCgi.FastCgiWorker.Process(...):\n");
        CloseAll();
    }
}

void FastCgiWorker::RealProcess()
{
    try {
        SendRequestToServer();
    } catch (const std::system_error& e) {
        Fail(e.what(), QelCommon::UnixSocketApis::OutOfDescriptors(e.code().value()));
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

void FastCgiWorker::SendRequestToServer()
{
    const RequestData& request = *context_->Request();
    const auto& socket = context_->Socket();
    const auto params = NameValuePair::GetData(
        FastCgiParams::Build(request, socket->LocalAddrInfo(), socket->RemoteAddrInfo(), documentRoot_));
    // Checked before the connector exists, so nothing of an oversized request reaches the
    // responder and Fail answers the client.
    if (params.size() > Record::kMaxContent)
        throw std::invalid_argument("Record_DataTooBig");
    // Three ways to a connector: from a socket that is already connected, from a host name
    // connected here, or from a unix path.
    if (unixPath_.empty() && connectMade_) {
        if (!connected_) {
            // What the blocking connect's failures gave: a time-out reaches
            // the socket as descriptor 0, which it refuses.
            if (connectError_ == ETIMEDOUT)
                throw std::runtime_error("QelSocket: Create Socket failure:The socket handle illegal (socket fd=0)");
            FastCgiConnector::ThrowConnectFailed(ipAddress_, port_, connectError_);
        }
        connector_ = std::make_unique<FastCgiConnector>(std::move(connected_), *this);
    } else if (unixPath_.empty())
        connector_ = std::make_unique<FastCgiConnector>(ipAddress_, port_, *this);
    else
        connector_ = std::make_unique<FastCgiConnector>(unixPath_, *this);
    // The send also works with the client's context, so an error may be the client's doing.
    // ClientLeft is therefore asked before the responder is blamed and a 502 prepared.
    connector_->SendRequest(context_, params, [self = shared_from_this()](std::string error) {
        if (error.empty())
            self->connector_->WaitResponse();
        else if (self->connector_->ClientLeft())
            self->ClientLeft();
        else
            self->Fail(error);
    });
}

// Answers a request that could not be passed on. Without a sender no record has been handled, so a
// canned answer goes straight to the socket: 503 when descriptors ran out, 502 otherwise. With a
// sender, CutShort decides between a 502 and breaking off a response already begun.
void FastCgiWorker::Fail(std::string_view message, bool outOfDescriptors) noexcept
{
    try {
        // Once per request while a responder is down: at most a line a
        // second per site and responder.
        ThrottledSysLog::ConnectFailed(SiteName(), Responder(),
                                       "FastCgi: Send request data to FastCgi failed. Host is '" + HostName() + "'\n" +
                                           std::string(message));
        // The failure is logged even when the request has already ended, but there is then nobody
        // to answer.
        if (Finished() || !context_)
            return;
        context_->KeepAlive(false);
        LogStatus(outOfDescriptors && !sender_ ? 503 : 502);
        if (!sender_) {
            // The completion holds the worker: its destructor logs the
            // request and frees the context only after this send.
            const auto socket = context_->Socket();
            const auto answer =
                outOfDescriptors ? ConnectionLimit::OverCapResponse() : HttpdHttpHandles::Error502();
            socket->SendAsync(answer.first(AnswerSize(*context_, answer)), kCannedSendSec,
                              [self = shared_from_this(), socket](bool) { socket->Close(); });
            return;
        }
        CutShort(HttpdHttpHandles::Error502(), 502);
        FlushThen(AfterFlush::End);
    } catch (...) {
        CloseAll();
    }
}

void FastCgiWorker::ClientLeft() noexcept
{
    // Nobody is left to answer and the responder did nothing wrong: no
    // upstream failure, no 502, and, as for a relayed request, no record.
    EndConnection(false);
}

// ---- the receive loop's steps ----

void FastCgiWorker::Response(const Record& record, Step done)
{
    // done(true) lets the receive loop go on and done(false) stops it. Each path calls it directly
    // or leaves it in step_ for FinishStep; a path that did neither would leave the loop hanging.
    if (Finished()) {
        done(false);
        return;
    }
    EnsureSender();
    switch (static_cast<RecordType>(record.Type())) {
    case RecordType::AbortRequest:
        // The responder gave the request up: as if its connection broke.
        WriteSysLog("* DEBUG: FastCgi: Application Response Record Type Is: 2 ");
        AbortResponse(std::move(done));
        return;
    case RecordType::EndRequest: {
        const EndRequestBody status = ParseEndRequestBody(record.Content());
        step_ = std::move(done);
        // Only two zeros count as a good end. With an application status of 1, a client that has
        // no head yet gets the 502, while one that has sees its body stop without a closing chunk.
        if (status.AppStatus != 0 || status.ProtocolStatus != 0) {
            ThrottledLog("status", "* DEBUG: Status code: Application=" + std::to_string(status.AppStatus) +
                                       ", Protocol=" + std::to_string(status.ProtocolStatus));
            context_->KeepAlive(false);
            CutShort(HttpdHttpHandles::Error502(), 502);
        } else {
            sender_->Finish();
        }
        FlushThen(AfterFlush::End);
        return;
    }
    case RecordType::Stdout: {
        // An empty STDOUT record only closes that stream; the response ends with END_REQUEST.
        if (record.Content().empty())
            break;
        // Marking the sender failed makes the Write below return -2, so a client that has gone
        // also leads to the responder being told to stop.
        if (!context_->Socket()->IsConnected())
            sender_->MarkFailed();
        if (sender_->Write(record.Content()) == -2) {
            // A refused head still gets its 502 before the responder is
            // told to stop.
            context_->KeepAlive(false);
            step_ = std::move(done);
            FlushThen(AfterFlush::Abort);
            return;
        }
        // Smaller output waits for more records or for BeforeRead. Of three records of 30000 bytes
        // handled without a read between them, the first two are held and the third passes 65536
        // and starts the send.
        if (sender_->Output().size() >= FastCgiResponseSender::kFlushAbove) {
            step_ = std::move(done);
            FlushThen(AfterFlush::GoOn);
            return;
        }
        break;
    }
    // Error text goes to the log only and never into the client's body.
    case RecordType::Stderr:
        if (!record.Content().empty()) {
            std::string text = "*** FAST-CGI: APPLICATION ERROR:\n";
            text += QelCommon::TextCodec::Decode(record.Content(), QelCommon::TextEncoding::Utf8);
            ThrottledLog("stderr", text);
        }
        break;
    // Other record types are logged and skipped, and the response carries on.
    default:
        WriteSysLog("* DEBUG: FastCgi: Application Response Record Type Is: " + std::to_string(record.Type()) + " ");
        break;
    }
    done(true);
}

// Sends what the last records left in the output before the loop waits for the responder, so the
// client does not wait for bytes already in hand.
void FastCgiWorker::BeforeRead(Step done)
{
    step_ = std::move(done);
    FlushThen(AfterFlush::GoOn);
}

// Takes over the continuation for a step that will finish later. If the request has already ended,
// it releases the loop at once with false, and the caller must then return without touching the
// context.
bool FastCgiWorker::TakeStep(Step done)
{
    step_ = std::move(done);
    if (!Finished())
        return true;
    FinishStep(false);
    return false;
}

// The sender is made for the first record, or when a failure needs one to carry the canned answer.
// It takes the keep-alive decision as it stands at that moment, so a KeepAlive(false) set earlier
// counts.
void FastCgiWorker::EnsureSender()
{
    if (sender_)
        return;
    const RequestData& request = *context_->Request();
    sender_ = std::make_unique<FastCgiResponseSender>(request.Method, request.Protocol, context_->WillKeepAlive());
}

// Needs a sender. A canned answer fits only where no head has been produced; after that, all that
// can be done is to end the body early and close.
void FastCgiWorker::CutShort(std::span<const uint8_t> answer, int status)
{
    if (sender_->HeadSent() || sender_->Failed())
        sender_->Break();
    else
        sender_->Canned(answer, status);
}

void FastCgiWorker::AbortResponse(Step done)
{
    if (!TakeStep(std::move(done)))
        return;
    context_->KeepAlive(false);
    // Output is sent before every wait for the responder, so a head made
    // is a head sent: without one the client has had nothing yet and gets
    // its 502, as from the proxy and the bridge; with one it sees the cut.
    if (!sender_ || (!sender_->HeadSent() && !sender_->Failed())) {
        ThrottledLog("ended", "FastCgi: The FastCgi server ended the request before answering. Host is '" +
                                  HostName() + "'");
        EnsureSender();
    }
    CutShort(HttpdHttpHandles::Error502(), 502);
    FlushThen(AfterFlush::End);
}

void FastCgiWorker::Silent(Step done)
{
    if (!TakeStep(std::move(done)))
        return;
    ThrottledLog("silent", "FastCgi: The FastCgi server sent nothing in time. Host is '" + HostName() + "'");
    context_->KeepAlive(false);
    // The responder is told to stop first, and the client is answered from the callback: a 504 if
    // it has no head yet, otherwise a cut body.
    connector_->SendAbortRecord([this, self = shared_from_this()] {
        EnsureSender();
        CutShort(HttpdHttpHandles::HttpHandle_504(), 504);
        FlushThen(AfterFlush::End);
    });
}

// ---- output and ending ----

void FastCgiWorker::FlushThen(AfterFlush after)
{
    // Set before the send starts, because the completion may run inside SendAsync or on another
    // thread and reads it in Flushed.
    afterFlush_ = after;
    // A failed sender has had its output cleared, so it also comes through here, and Flushed is
    // told of the failure without another send.
    if (!sender_ || sender_->Output().empty()) {
        Flushed(!sender_ || !sender_->Failed());
        return;
    }
    // The buffer is the sender's own and must not be added to until Flushed has cleared it.
    auto& output = sender_->Output();
    context_->Socket()->SendAsync(output, kClientSendSec,
                                  [this, self = shared_from_this()](bool ok) { Flushed(ok); });
}

void FastCgiWorker::Flushed(bool ok)
{
    // Without a sender there is nothing to send, and nothing fails.
    if (!sender_) {
        ok = true;
    } else if (ok) {
        sender_->OutputSent();
    } else {
        sender_->MarkFailed();
        if (context_)
            context_->KeepAlive(false);
    }
    // GoOn turns into an abort when the send failed, since a responder without a client has no
    // reason to keep writing. End settles the client connection before the loop is told to stop.
    switch (afterFlush_) {
    case AfterFlush::GoOn:
        if (ok)
            FinishStep(true);
        else
            AbortThenEnd();
        return;
    case AfterFlush::End:
        ResponseEnd();
        FinishStep(false);
        return;
    case AfterFlush::Abort:
        AbortThenEnd();
        return;
    }
}

// The request is ended only in the callback, after the connector has dealt with the abort record.
void FastCgiWorker::AbortThenEnd()
{
    connector_->SendAbortRecord([this, self = shared_from_this()] {
        ResponseEnd();
        FinishStep(false);
    });
}

void FastCgiWorker::FinishStep(bool goOn)
{
    // Moved out before the call, because the continuation may start the next step, which stores
    // its own continuation in step_.
    auto step = std::move(step_);
    step(goOn);
}

void FastCgiWorker::ResponseEnd() noexcept
{
    if (ended_ || Finished())
        return;
    ended_ = true;
    // The request and the response must both allow it: the context knows what the client asked
    // for, the sender whether the body's end can be found. Without a sender nothing was answered,
    // so the connection closes.
    const bool keepAlive = context_ && context_->WillKeepAlive() && sender_ && sender_->KeepAlive();
    OutputRecord();
    if (!keepAlive) {
        CloseAll();
        return;
    }
    // From here the connection belongs to the next request. With the state at 1 and context_
    // emptied before ToNext, neither CloseAll nor the destructor can close it under that request.
    state_.store(1);
    auto context = std::move(context_);
    try {
        context->ToNext();
    } catch (...) {
        context->Socket()->Close();
        context->Free();
    }
}

void FastCgiWorker::CloseAll() noexcept { EndConnection(true); }

// Ends the request by closing the client connection; `record` says whether it is written to the
// access log.
void FastCgiWorker::EndConnection(bool record) noexcept
{
    int32_t live = 0;
    // Only the caller that moves the state from 0 to 1 goes on, so calls from two threads, or a
    // second call from the destructor, cannot free the context twice.
    if (!state_.compare_exchange_strong(live, 1))
        return;
    ended_ = true;
    if (!context_)
        return;
    if (record) {
        // The client got no answer from this worker.
        if (!sender_ || !sender_->HeadSent())
            LogStatus(502);
        OutputRecord();
    }
    context_->Socket()->Close();
    context_->Free();
    context_.reset();
}

void FastCgiWorker::LogStatus(int status) noexcept
{
    RequestData* request = context_ ? context_->Request() : nullptr;
    if (request && request->AccessLogRecord)
        request->AccessLogRecord->Status = status;
}

// Writes the access log entry. A status the sender holds wins over one set by LogStatus: "Status:
// 404 Not Found" from the responder records 404, while -1 keeps what the entry already has.
void FastCgiWorker::OutputRecord() noexcept
{
    RequestData* request = context_ ? context_->Request() : nullptr;
    if (!request || !request->AccessLogRecord)
        return;
    if (sender_ && sender_->LogStatus() >= 0)
        request->AccessLogRecord->Status = sender_->LogStatus();
    // This runs on noexcept paths, also from the destructor, so a log that cannot be written must
    // not throw any further.
    try {
        request->AccessLogRecord->Output();
    } catch (...) {
    }
}

}  // namespace QelHttpd::FastCgi
