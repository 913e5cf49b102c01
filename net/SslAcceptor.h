// SslAcceptor: the server side of the TLS hand-shake on a freshly accepted,
// non-blocking descriptor, before any connection object exists. It reads
// the client's first record itself, takes the server name out of the
// ClientHello, picks the TLS context for that name and then drives OpenSSL
// over two memory BIOs, one engine read wait at a time.
//
// On success the completion receives the acceptor and takes the session,
// its BIOs and the descriptor (MakeSslUnit, or the Release* calls). On any
// failure the acceptor sends a fatal alert where one is due and closes the
// descriptor itself; the completion is then never called.
//
// An acceptor has at most one read wait, so its steps run one at a time.
// Steps of different acceptors run in parallel, at most one per hardware
// thread: the event loop that sees a wait end runs the step itself while a
// lane is free, other engine threads queue it for a lane on the general
// pool, and steps beyond the lanes wait in the queue without a thread.
#pragma once

#include "common/Completion.h"
#include "common/QelNetAddress.h"
#include "common/SslPtr.h"
#include "common/SslUnit.h"
#include "engine/qelepoll.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace QelNetEngine {

class SslAcceptor : public std::enable_shared_from_this<SslAcceptor> {
public:
    using CompleteCallback = QelCommon::Completion<void(const std::shared_ptr<SslAcceptor>&)>;

    enum class ParseHelloTypes : int {
        OK = 0,
        NotHelloPacket = 1,
        NoHost = 2,
        DataShort = 3,
        DataError = 4,
    };

    // Wait lengths of one hand-shake, in seconds. The creator may change
    // them before AsyncStart.
    struct Limits {
        unsigned FirstRecordWaitSec = 6;  // the first bytes of the ClientHello
        unsigned StepWaitSec = 8;         // every later wait
        unsigned DeadlineSec = 15;        // the whole hand-shake
    };

    // The fatal handshake_failure alert record.
    static constexpr std::array<uint8_t, 7> AbortRecord{0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28};
    // Received bytes handed to the hand-shake per read.
    static constexpr int ReadChunk = 4096;
    // The largest first record that is assembled from pieces.
    static constexpr size_t MaxFirstRecord = 4095;

    // Throws std::invalid_argument when completeCallback is empty.
    explicit SslAcceptor(CompleteCallback completeCallback);
    ~SslAcceptor();
    SslAcceptor(const SslAcceptor&) = delete;
    SslAcceptor& operator=(const SslAcceptor&) = delete;

    // Set by the creator before AsyncStart; the acceptor owns the
    // descriptor from then on (its destructor closes one nobody took).
    int SocketFd = 0;
    QelCommon::QelNetAddress RemoteAddr;
    Limits WaitLimits;

    // Starts waiting for the ClientHello; the acceptor keeps itself alive
    // through its waits. Closes at once when the wait is not registered.
    // When it throws, the descriptor is closed already: the caller never
    // closes it.
    void AsyncStart();
    // One hand-shake step: the end of a read wait, run in a lane of the
    // process-wide hand-shake turns.
    void OnNetEvent(SOCKEVENT env);
    // Releases everything once: frees the session, closes the descriptor
    // (on the deferred closer, never blocking) and drops the completion.
    void Close();
    bool IsClosed() const;

    // ---- for the completion: the results of a finished hand-shake ----
    SSL* Ssl() const noexcept { return ssl_.get(); }
    BIO* R_BIO() const noexcept { return rbio_; }
    BIO* W_BIO() const noexcept { return wbio_; }
    // Takes session, BIOs and descriptor over in one unit; null when the
    // hand-shake did not finish or they were taken already.
    std::unique_ptr<QelCommon::SslUnit> MakeSslUnit();
    // Both give nothing before the hand-shake finished.
    // The session with both BIOs attached; the caller frees it.
    QelCommon::SslPtr ReleaseSsl() noexcept;
    // The descriptor; the caller closes it.
    int ReleaseSocketFd() noexcept;

    // ---- the ClientHello parser; never reads outside the given bytes ----
    static ParseHelloTypes GetSslClientHelloServerName(std::span<const uint8_t> received, std::string& host);
    static ParseHelloTypes Parse_Extensions(std::span<const uint8_t> data, std::string& host);
    static ParseHelloTypes Parse_Server_Name_Extension(std::span<const uint8_t> data, std::string& host);
    static constexpr uint16_t N2HS(uint16_t value) noexcept
    {
        return static_cast<uint16_t>((value << 8) | (value >> 8));
    }
    // Big-endian 16-bit value at i; the caller checks that i + 1 is inside.
    static uint16_t ReadUInt16(std::span<const uint8_t> bytes, size_t i) noexcept
    {
        return static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]);
    }

    // Sends what the session has for the network: false when an argument
    // is missing or a send failed.
    static bool Try_OutBIO_ToNetwork(int sck, BIO* wbio, SSL* ssl);

    // The length of the next wait: the wait's own seconds, cut to the time
    // left before the deadline rounded up, at least 1; 0 when the deadline
    // has passed.
    static unsigned WaitSeconds(unsigned ownSec, std::chrono::milliseconds left) noexcept;

private:
    using Clock = std::chrono::steady_clock;

    // A step reads under the acceptor's lock and feeds the session; true
    // when the hand-shake is due. Handshake runs it and sends its output
    // without waiting; AfterOutput then waits again, or hands the finished
    // hand-shake to the completion. Output the socket did not take at once
    // goes out on the pool (FinishUnsent), which then goes on from there.
    bool Step(SOCKEVENT env);
    void Handshake(CompleteCallback& done, std::vector<uint8_t>& unsent);
    void FinishUnsent(const std::vector<uint8_t>& unsent);
    void AfterOutput(CompleteCallback& done);
    bool CollectFirstRecord(std::span<const uint8_t>& data);
    bool InitSSL(std::span<const uint8_t> buf);
    bool TryOutput_wbio_Data();
    // Sends the session's output as far as the socket takes it at once;
    // the rest (in order) is left in unsent. False when a send failed.
    bool SendOutputNow(std::vector<uint8_t>& unsent);
    // Registers the next read wait of at most ownSec seconds. False when
    // the deadline has passed or the wait is not registered.
    bool WaitAgain(unsigned ownSec, bool& deadlinePassed);
    void SendAbort();
    void CloseLocked();

    mutable std::mutex lock_;  // one step or Close at a time
    QelCommon::SslPtr ssl_;
    BIO* rbio_ = nullptr;  // owned through ssl_
    BIO* wbio_ = nullptr;  // owned through ssl_
    CompleteCallback _completeCallback;
    bool __closed = false;
    bool started_ = false;    // AsyncStart ran: a wait may be pending
    bool completed_ = false;  // the hand-shake finished
    int completedFd_ = 0;     // SocketFd when it finished
    int toClose_ = 0;         // given up under the lock, closed after it
    int handshakeResult_ = 0;
    int handshakeError_ = 0;
    std::vector<uint8_t> _lastReadyData;
    Clock::time_point deadline_{};
};

}  // namespace QelNetEngine
