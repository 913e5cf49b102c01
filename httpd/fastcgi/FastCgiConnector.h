// The connection to a FastCGI responder for one request: connect (unix
// socket or TCP), send the request's records in order, then read the
// responder's records and hand each to the worker until the request ends.
//
// The connector is owned by its FastCgiWorker; every completion it starts
// holds the worker, and so the connector. Its loops tolerate completions
// that run inline: they never recurse once per record or per body piece.
// The responder connection is read through one buffer, from which whole
// records are cut (one request per connection, so reading ahead is safe).
#pragma once

#include "common/Completion.h"
#include "common/UniqueFd.h"
#include "httpd/connection/RequestContext.h"
#include "httpd/fastcgi/FastCgiRecord.h"
#include "httpd/fastcgi/FastCgiStepGate.h"
#include "net/QelSocket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace QelHttpd::FastCgi {

class FastCgiWorker;

class FastCgiConnector {
public:
    // How long a silent responder is waited for: this many receives in a
    // row of this many seconds each that bring nothing. Tests lower them;
    // a wait below 2 s counts as 30 s at the socket.
    struct Limits {
        uint32_t ReceiveWaitSec = 30;
        int SilentReceives = 2;
    };
    static Limits GetLimits() noexcept;
    static void SetLimits(const Limits& limits) noexcept;

    static constexpr int kConnectTimeoutMsec = 10000;
    static constexpr uint32_t kSendSec = 30;
    static constexpr uint32_t kBodyReadSec = 10;
    static constexpr std::size_t kBodyPiece = 16384;
    static constexpr int64_t kMaxBody = 209715200;

    // "" when the request reached the responder; else why not.
    using SentDone = QelCommon::Completion<void(std::string)>;

    // Both connect at once and throw when that fails. The TCP connect
    // waits up to 10 s (it may also resolve a host name): off the event
    // loops. The unix connect never waits: a responder whose backlog is
    // full refuses like one that is not there.
    FastCgiConnector(const std::string& unixPath, FastCgiWorker& worker);
    FastCgiConnector(const std::string& host, int port, FastCgiWorker& worker);
    // A TCP connect to the server that failed with error: a std::system_error
    // when no descriptor was left (answered 503), else std::runtime_error.
    [[noreturn]] static void ThrowConnectFailed(const std::string& host, int port, int error);
    // Over a TCP connection made already (AsyncConnect).
    FastCgiConnector(QelCommon::UniqueFd connected, FastCgiWorker& worker);
    ~FastCgiConnector();
    FastCgiConnector(const FastCgiConnector&) = delete;
    FastCgiConnector& operator=(const FastCgiConnector&) = delete;

    // BEGIN_REQUEST, the parameter block, the empty PARAMS record, the
    // body the request buffer holds and, when that is all of it, the empty
    // STDIN record, in one send; the rest of the body is read from the
    // client and sent piece by piece. The empty STDIN record always ends
    // the input. Throws std::invalid_argument ("Record_DataTooBig") for a
    // parameter block over 65535 bytes; failures after that reach `done`,
    // with the connector closed.
    void SendRequest(const std::shared_ptr<RequestContext>& context, std::span<const uint8_t> params,
                     SentDone done);
    // The receive loop: each record of this request to the worker's
    // Response; records of other ids are logged and skipped. It ends after
    // END_REQUEST or ABORT_REQUEST, when the worker says so, when reading
    // fails (AbortResponse) or the responder stays silent (Silent); then
    // the connector is closed.
    void WaitResponse();
    // An empty ABORT_REQUEST record; `done` runs when the send has ended,
    // whatever its result.
    void SendAbortRecord(QelCommon::Completion<void()> done);
    // Once; closes the responder connection. exchangeOver: END_REQUEST
    // has come and nothing of ours is on its way, so a TCP connection is
    // reset rather than half-closed (no TIME_WAIT stays on this side).
    void Close(bool exchangeOver = false) noexcept;

    const std::shared_ptr<QelNetEngine::Sockets::QelSocket>& Socket() const noexcept { return socket_; }
    // The request failed because its client stopped sending its body (the
    // read failed, ended early or timed out): nothing the responder did.
    bool ClientLeft() const noexcept { return clientLeft_; }

private:
    enum class Next { Send, AfterSend, AfterBodyRead, Cut, AfterResponse, BeforeReceive, Receive, AfterReceive };

    void Wrap(int fd, QelCommon::QelNetAddress remote);
    void PumpSend();
    void PumpReceive();
    void EndSend(std::string error);
    void EndLoop() noexcept;
    // Takes what the responder has sent already, without waiting; false
    // when there is nothing (or the connection ended: the receive that
    // follows tells).
    bool ReadNow() noexcept;
    // The bytes held in the buffer and not cut yet.
    std::span<const uint8_t> Held() const noexcept;

    FastCgiWorker& worker_;
    std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket_;
    std::shared_ptr<RequestContext> client_;
    uint16_t requestId_;
    // Request records on their way out; STDIN pieces read from the client
    // are framed in place in buffer_ instead.
    std::vector<uint8_t> packet_;
    std::span<const uint8_t> sending_;
    std::vector<uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::array<uint8_t, Record::kHeaderSize> abort_{};
    int64_t bodyLeft_ = 0;
    std::string failAfterSend_;
    SentDone sentDone_;
    FastCgiStepGate gate_;
    Next next_ = Next::Send;
    int received_ = 0;
    int silent_ = 0;
    bool sent_ = false;
    bool goOn_ = false;
    bool lastRecord_ = false;
    // The last receive brought data: more may be there already.
    bool readAhead_ = false;
    bool closed_ = false;
    bool clientLeft_ = false;
};

}  // namespace QelHttpd::FastCgi
