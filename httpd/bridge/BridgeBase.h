// The relay both the local bridge and the reverse proxy run for one
// request: it sends the rebuilt request head and the body that came with
// it to the upstream, then runs two chains of asynchronous operations at
// once:
//   - the client pump forwards the rest of the request body (exactly the
//     bytes still owed), or, once an upgrade was accepted, everything the
//     client sends;
//   - the response relay forwards the upstream's response as each buffer
//     arrives, framed by ResponsePreprocessor, and at its end hands the
//     client connection on to its next request or closes it.
// Both chains hold the bridge through shared_ptr captures; the context and
// the upstream connection are taken away exactly once. The request buffer
// is given back only when no pump operation still uses it.
#pragma once

#include "common/RequestTimeoutRule.h"
#include "httpd/bridge/BridgeRequestHead.h"
#include "httpd/bridge/ResponsePreprocessor.h"
#include "httpd/connection/RequestContext.h"
#include "httpd/connection/RequestsInFlight.h"
#include "httpd/memory/MemSpan.h"
#include "net/QelSocket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd::Bridge {

class BridgeBase : public std::enable_shared_from_this<BridgeBase> {
public:
    // The waits of the relay; tests shorten them. Receive waits below 2 s
    // would be taken as 30 s by the socket.
    struct Limits {
        uint32_t HeadSendSec = 20;       // the request head to the upstream
        uint32_t BodySendSec = 10;       // each forwarded client buffer
        uint32_t ClientRecvSec = 15;     // each wait of the client pump
        uint32_t ClientSendSec = 15;     // each relayed buffer to the client
        uint32_t FirstRecvSec = 80;      // each upstream wait before the response
        uint32_t RespondedRecvSec = 15;  // silence that ends a started response
        int64_t NoResponseMsec = 601000; // 504 after this long without a byte
        int64_t TunnelIdleMsec = 601000; // a tunnel quiet both ways this long ends
        // The request body's minimum average rate after its grace period
        // (the head fields are the head reader's).
        QelCommon::RequestTimeoutLimits Request{};
    };
    static Limits GetLimits() noexcept;
    static void SetLimits(const Limits& limits) noexcept;

    // Bridges alive in the process (for tests: none may be left behind).
    static int64_t LiveCount() noexcept { return live_.load(); }

    // The server's stop: every open tunnel (an accepted upgrade) ends now.
    // A tunnel has no end of its own to wait for, so it never holds the
    // stop; a tunnel that opens after this call ends at once.
    static void CloseTunnels();

    virtual ~BridgeBase();
    BridgeBase(const BridgeBase&) = delete;
    BridgeBase& operator=(const BridgeBase&) = delete;

    // Takes over the context and relays its request; never blocks and never
    // throws: a failure inside answers the client or closes both sides.
    void SwapAsync(const std::shared_ptr<RequestContext>& context);

    // The start index of the next round-robin choice: a process-wide count,
    // incremented before use.
    static uint64_t NextHostIndex() noexcept;

protected:
    explicit BridgeBase(std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream);

    // The request head for the upstream (request line and headers); may
    // change the request's header table. Throwing answers 400.
    virtual std::vector<uint8_t> RequestPreprocess(RequestData& request, const ClientEndpoints& client,
                                                   bool keepClient) = 0;
    // Called once for each complete response head before it is parsed:
    // buffer is the relay buffer, length the bytes in it. false: the
    // rewritten head does not fit and the bridge ends.
    virtual bool ResponsePreprocess(std::span<uint8_t> buffer, size_t& length);
    // The connected target as the relay's system-log lines name it.
    virtual std::string TargetName() const;

private:
    void MainSwapAsync(const std::shared_ptr<RequestContext>& context);
    void OnHeadSent(bool ok);

    // Client pump.
    void StartPump();
    void PumpRead();
    void OnClientRead(int received);
    void OnBodySent(bool ok, bool last);
    // Before the first send behind the head (body, tunnel): no-delay, so a
    // small piece never waits for the target's acknowledgement. The head
    // alone goes out in one send, which nothing delays.
    void NoDelayOnce(QelNetEngine::Sockets::QelSocket& upstream);
    void StartTunnel();
    // The upgrade's answer went out: the bridge is listed for the stop to
    // close, and no longer counts as a request in flight.
    void ListTunnel();
    // The pump stops (failed: its last operation failed). It no longer
    // uses the request buffer, so a context the bridge's end left to it is
    // handed on or freed now.
    void PumpIdle(bool failed = false);
    // What the pump does with a context the bridge's end left to it: free
    // it (the end closed the client already), hand it on, or close and
    // free it (a hand-over whose last body send failed).
    enum class PumpEnd { Free, HandOver, CloseAndFree };
    struct PumpStop {
        std::shared_ptr<RequestContext> Context;  // to finish: the bridge already ended
        PumpEnd End = PumpEnd::Free;
        bool UpstreamEnd = false;  // the upstream's end waited for the body's last send
    };
    // Under lock_: the pump is idle.
    PumpStop PumpStopLocked(bool failed);
    void FinishPump(const PumpStop& stop);
    void FinishPumpContext(const std::shared_ptr<RequestContext>& context, PumpEnd end);

    // Response relay.
    void BackReadWriteAsync();
    void OnUpstreamRead(int received);
    void Process();
    // Sends what a Parse result says goes out (a head, then body bytes),
    // then uses up its bytes. A head the relay would write unchanged goes
    // out with its body straight from the relay buffer; an edited one is
    // rendered apart and sent before the body.
    void WriteToClientAsync(const ResponsePreprocessor::Result& result, bool complete);
    // An upstream head that is not sound: a 502 while no final head went
    // out, with a system-log line saying why.
    void RefuseResponse(std::string_view problem);
    // The upstream broke the response off (why: for the system log): the
    // client is closed without the body's end.
    void CutResponse(std::string_view why);
    void OnClientWritten(bool ok, size_t bytes, bool complete);
    void StopPumpForResponse();
    // cause: why, for the system log when the client gets a 502.
    void UpstreamEnded(std::string_view cause);
    // The upstream ended in order a response it delimits by its close: whole
    // only when the whole request body was handed to it first. Waits for
    // the body's last send when that is still on its way.
    void EndAtUpstreamClose();
    void Finish();
    void ToNextRequest(const std::shared_ptr<RequestContext>& context);

    bool IsClosed();
    // Closes the upstream connection once (reset when the exchange is over
    // both ways), or, while a pump operation may use its descriptor, shuts
    // it down and leaves the close to the pump.
    void CloseUpstream(bool exchangeOver = false);
    // Ends everything once: the upstream closed, the client sent `page`
    // (when given and connected) and closed, the context freed. A page
    // with a status is one of the bridge's own answers: it goes out only
    // while no final head was written to the client, with its access-log
    // record. A response that went out in part and is not complete is cut:
    // no end of its own goes with it, and a body only the close delimits
    // ends with a reset, never a FIN.
    void Shutdown(std::span<const uint8_t> page = {}, uint32_t pageSec = 0, int status = 0);
    // Under lock_: the request's access-log record, with this status,
    // unless it was written already.
    void LogStatusLocked(int status);
    // A relay line for the system log, naming the site, the target and the
    // request's path; throttled per site, target and line as failed
    // connects are.
    void RelayLog(std::string_view what);
    // The request body fell below its minimum rate (not for a tunnel).
    bool BodyTooSlow();
    void AnswerSlowBody();

    static inline std::atomic<int64_t> live_{0};

    // Closes the client once every party that still uses its descriptor
    // (the last page's send, a pump operation) is done with it, so that no
    // receive ever runs on a descriptor being closed.
    // The request stays in flight until then: the stop waits for the last
    // page to go out.
    struct ClientCloser {
        std::shared_ptr<QelNetEngine::Sockets::QelSocket> Socket;
        std::atomic<int> Parties;
        bool Abortive = false;
        InFlightHold InFlight;
        void Leave()
        {
            if (Parties.fetch_sub(1) != 1)
                return;
            if (Abortive)
                Socket->CloseAbortive();
            else
                Socket->Close();
            InFlight.Release();
        }
    };

    std::atomic<std::shared_ptr<QelNetEngine::Sockets::QelSocket>> upstream_;
    // The upstream connection as it was connected, for the log's lines.
    const std::shared_ptr<QelNetEngine::Sockets::QelSocket> target_;
    std::atomic<bool> noDelay_{false};  // the upstream sends without delay
    std::atomic<int64_t> lastActivity_;
    const Limits limits_;
    // The request counts as in flight from the moment the bridge takes it
    // from its context until its answer has ended (whole or cut), or it
    // became a tunnel.
    InFlightHold inFlight_;
    std::atomic<bool> listed_{false};  // in the table of open tunnels

    std::mutex lock_;
    // Under lock_:
    std::shared_ptr<RequestContext> context_;
    bool closed_ = false;
    bool pumpBusy_ = false;     // a pump operation uses the request buffer
    bool pumpDone_ = true;      // the request body went out whole (its last send may be on its way)
    bool bodyFailed_ = false;   // a send of the request body failed
    bool endWaits_ = false;     // the upstream's orderly end waits for the body's last send
    bool stopPump_ = false;     // the final response started
    bool closeAfter_ = false;   // the client connection ends with the response
    bool tunnel_ = false;       // an upgrade was accepted
    bool handOver_ = false;     // complete: the pump's last send hands the client on
    bool wrote_ = false;        // the final head (or bytes after it) went to the client
    std::shared_ptr<ClientCloser> clientCloser_;  // the pump's part of the client's close
    std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstreamLeft_;  // closed when the pump stops

    // Set before the chains start, then read by them:
    RequestBodyPlan body_;
    bool upgrade_ = false;
    bool headRequest_ = false;
    std::vector<uint8_t> head_;

    // Client pump only:
    QelCommon::BodyRate bodyRate_;

    // Response relay only:
    std::optional<ResponsePreprocessor> response_;
    MemSpan buffer_;
    size_t pending_ = 0;
    bool responseStarted_ = false;
    bool tunnelStarted_ = false;
    std::vector<uint8_t> out_;  // an edited head, or a chunk-framed body, on its way
};

}  // namespace QelHttpd::Bridge
