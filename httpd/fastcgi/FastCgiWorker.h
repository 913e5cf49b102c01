// Carries one client request through a FastCGI responder: takes the
// client's context from the router, sends the request over a
// FastCgiConnector, turns the responder's records into the client's
// response through a FastCgiResponseSender, writes the access-log record
// and hands the connection back for the next request or closes it.
//
// No thread of its own: a TCP connect to an address is awaited on the
// event loop of its descriptor (one to a host name, which needs a look-up,
// runs on the general pool), every further step is the completion of a
// socket operation, inline or on the loop of its socket. No step blocks. Steps of one
// request never run at the same time; the state flag decides which of
// ResponseEnd, CloseAll and the destructor ends the request. Completions
// hold the worker, so the destructor (which ends a request nobody ended)
// runs only after the last of them.
#pragma once

#include "common/Completion.h"
#include "httpd/connection/RequestContext.h"
#include "httpd/fastcgi/FastCgiConnector.h"
#include "httpd/fastcgi/FastCgiRecord.h"
#include "httpd/fastcgi/FastCgiResponseSender.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace QelHttpd::FastCgi {

class FastCgiWorker : public std::enable_shared_from_this<FastCgiWorker> {
public:
    // true: the receive loop goes on with the next record.
    using Step = QelCommon::Completion<void(bool)>;

    FastCgiWorker(std::string host, int32_t port);
    explicit FastCgiWorker(std::string unixPath);
    ~FastCgiWorker();
    FastCgiWorker(const FastCgiWorker&) = delete;
    FastCgiWorker& operator=(const FastCgiWorker&) = delete;

    // Takes over the context and returns without waiting: a unix connect
    // and the first send start here (on the connection's loop), a TCP
    // connect is awaited on an event loop (on the general pool for a host
    // name). A
    // request whose body comes in Transfer-Encoding is answered 501 here
    // (its end is not known, so it cannot be passed on).
    void Process(const std::shared_ptr<RequestContext>& context, std::string_view siteRootPath);

    uint16_t RequestId() const noexcept { return requestId_; }

    // ---- steps of the connector's receive loop ----
    // One record of this request.
    void Response(const Record& record, Step done);
    // Before the loop waits for the responder: the output so far goes to
    // the client.
    void BeforeRead(Step done);
    // Reading from the responder failed or it closed.
    void AbortResponse(Step done);
    // The responder sent nothing for the silence limit.
    void Silent(Step done);

    // The site's system log.
    static void WriteSysLog(std::string_view text);

private:
    // What follows a flush of the output to the client.
    enum class AfterFlush {
        GoOn,   // the loop goes on (a failed send aborts the request)
        End,    // ResponseEnd; the loop ends
        Abort,  // ABORT_REQUEST to the responder, ResponseEnd; the loop ends
    };

    // The request's course: SendRequestToServer, then the connector's
    // receive loop; a failure is logged and answered 502.
    void RealProcess();
    // Connects, then the parameters, the body and the end of the input.
    // Throws when the parameters are too large or the connect fails.
    void SendRequestToServer();
    // RealProcess; what escapes it closes the client connection.
    void GuardedRealProcess() noexcept;
    // outOfDescriptors: no socket could be made for the responder, the
    // server's own shortage, answered with the connection cap's 503.
    void Fail(std::string_view message, bool outOfDescriptors = false) noexcept;
    // The client stopped sending the body before it was whole: the request
    // ends without an answer, a log line or an access-log record.
    void ClientLeft() noexcept;
    // The sender's output to the client, then `after`. One flush at a
    // time: the output stays untouched until its send has ended.
    void FlushThen(AfterFlush after);
    void Flushed(bool ok);
    void AbortThenEnd();
    // Hands the loop its answer: go on with the next record or stop.
    void FinishStep(bool goOn);
    // Holds the loop's step; false (the step answered) once finished.
    bool TakeStep(Step done);
    // Created with the first record: the context may keep alive as far as
    // the request goes.
    void EnsureSender();
    // The output ends early: `answer` when no head went out yet, else the
    // body stops where it is and the connection closes.
    void CutShort(std::span<const uint8_t> answer, int status);
    void ResponseEnd() noexcept;
    void CloseAll() noexcept;
    // Closes the client and frees the context once; record: write the
    // access-log record first (502 when no answer had started).
    void EndConnection(bool record) noexcept;
    void LogStatus(int status) noexcept;
    void OutputRecord() noexcept;
    bool Finished() const noexcept { return state_.load() != 0; }
    std::string HostName() const;
    // The site of the request and the responder ("unix:<path>" or
    // "<host>:<port>"), as the system-log lines name them.
    std::string SiteName() const;
    std::string Responder() const;
    // A line that may come once per request, through the throttle of failed
    // upstreams under (site, responder, kind); the site and the responder
    // follow the text, as in the relay's lines.
    void ThrottledLog(std::string_view kind, std::string_view text);

    std::string documentRoot_;
    std::unique_ptr<FastCgiResponseSender> sender_;
    std::shared_ptr<RequestContext> context_;
    std::unique_ptr<FastCgiConnector> connector_;
    // The receive loop's step waiting for this worker.
    Step step_;
    AfterFlush afterFlush_ = AfterFlush::GoOn;
    std::string ipAddress_;
    std::string unixPath_;
    int32_t port_ = 0;
    // A TCP connect made before the request is sent: its descriptor, or
    // its error when it failed.
    bool connectMade_ = false;
    QelCommon::UniqueFd connected_;
    int connectError_ = 0;
    std::atomic<int32_t> state_{0};
    uint16_t requestId_;
    bool ended_ = false;
};

}  // namespace QelHttpd::FastCgi
