#include "net/SslAcceptor.h"

#include "common/Errno.h"
#include "common/LibSslApis.h"
#include "common/LibSslHelper.h"
#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "common/UnixSocketApis.h"
#include "engine/Immortal.h"
#include "net/NetCore.h"
#include "net/SerialTurns.h"
#include "net/SocketCloseHelper.h"
#include "net/TlsRecord.h"

#include <algorithm>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace QelNetEngine {

namespace {

using QelCommon::Errno;
using QelCommon::UnixSocketApis;
namespace Api = QelCommon::LibSslApis;

using TlsRecord::kClientHello;
using TlsRecord::kHandshakeRecord;
using TlsRecord::kRecordHeader;
constexpr int kHandshakeSendMs = 3000;
constexpr int kAbortSendMs = 1000;

// Hand-shake computations of the whole process run one at a time. A step
// that finds the turn taken is handed to the thread that has it, so a burst
// of new connections does not park a pool thread per step.
SerialTurns& HandshakeTurns()
{
    static QelEpollEngine::Immortal<SerialTurns> turns;
    return *turns;
}

// A descriptor the acceptor gave up: cancelled, half-closed and closed by
// the deferred closer, never on this thread and never under the lock.
void CloseOffLock(int fd)
{
    if (fd > 2)
        Sockets::SocketCloseHelper::Add(fd, false, false);
}

// The first record is complete once its header and its length are in.
bool RecordComplete(std::span<const uint8_t> data)
{
    return data.size() >= kRecordHeader &&
           data.size() >= SslAcceptor::ReadUInt16(data, 3) + kRecordHeader;
}

}  // namespace

SslAcceptor::SslAcceptor(CompleteCallback completeCallback) : _completeCallback(std::move(completeCallback))
{
    if (!_completeCallback)
        throw std::invalid_argument("QNet.SslAcceptor: args is null.");
}

SslAcceptor::~SslAcceptor()
{
    // A session or descriptor nobody took is released here.
    CloseLocked();
    CloseOffLock(std::exchange(toClose_, 0));
}

unsigned SslAcceptor::WaitSeconds(unsigned ownSec, std::chrono::milliseconds left) noexcept
{
    if (left.count() <= 0)
        return 0;
    const auto leftSec = static_cast<unsigned long long>((left.count() + 999) / 1000);
    const unsigned wait = static_cast<unsigned>(std::min<unsigned long long>(ownSec, leftSec));
    return std::max(wait, 1u);
}

void SslAcceptor::AsyncStart()
{
    std::exception_ptr error;
    int closeFd = 0;
    {
        std::lock_guard lock(lock_);
        if (__closed)
            return;
        started_ = true;
        deadline_ = Clock::now() + std::chrono::seconds(WaitLimits.DeadlineSec);
        bool deadlinePassed = false;
        try {
            if (!WaitAgain(WaitLimits.FirstRecordWaitSec, deadlinePassed))
                CloseLocked();
        } catch (...) {
            CloseLocked();
            error = std::current_exception();
        }
        closeFd = std::exchange(toClose_, 0);
    }
    CloseOffLock(closeFd);
    if (error)
        std::rethrow_exception(error);
}

bool SslAcceptor::WaitAgain(unsigned ownSec, bool& deadlinePassed)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    const unsigned seconds = WaitSeconds(ownSec, left);
    deadlinePassed = seconds == 0;
    if (deadlinePassed)
        return false;
    auto self = shared_from_this();
    return NetCore::AsyncWaitRead(
        SocketFd, [self](SOCKEVENT env) { self->OnNetEvent(env); }, seconds);
}

void SslAcceptor::OnNetEvent(SOCKEVENT env)
{
    bool handshakeDue = false;
    int closeFd = 0;
    {
        std::lock_guard lock(lock_);
        if (__closed)
            return;  // closed meanwhile: this is its cancelled wait
        handshakeDue = Step(env);
        closeFd = std::exchange(toClose_, 0);
    }
    CloseOffLock(closeFd);
    if (!handshakeDue)
        return;
    auto self = shared_from_this();
    HandshakeTurns().Run([self](bool inOwnRun) { self->HandshakeTurn(inOwnRun); });
    // Nothing to do yet when the turn is still to come on another thread:
    // that thread hands the rest of the step to the pool.
    FinishStep();
}

bool SslAcceptor::Step(SOCKEVENT env)
{
    if (env == TimeOut) {
        SendAbort();
        CloseLocked();
        return false;
    }
    if (env != CanRead) {
        CloseLocked();
        return false;
    }

    std::vector<uint8_t> data(ReadChunk, 0);
    Errno error{};
    const int count = UnixSocketApis::RecvBytes_NoBlock(SocketFd, data.data(), 0, ReadChunk, error);
    if (count <= 0) {
        CloseLocked();
        return false;
    }
    data.resize(static_cast<size_t>(count));

    if (!ssl_) {
        if (!CollectFirstRecord(data))
            return false;
        if (!InitSSL(data)) {
            SendAbort();
            CloseLocked();
            return false;
        }
    }

    if (Api::BIO_write(rbio_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
        CloseLocked();
        return false;
    }
    Api::BIO_flush(rbio_);
    return true;
}

void SslAcceptor::HandshakeTurn(bool inOwnRun)
{
    {
        std::lock_guard lock(lock_);
        if (__closed || !ssl_)
            return;
        ERR_clear_error();
        handshakeResult_ = Api::SSL_do_handshake(ssl_.get());
        handshakeError_ = handshakeResult_ == 1 ? SSL_ERROR_NONE : Api::SSL_get_error(ssl_.get(), handshakeResult_);
        // The thread serves other work next: leave its error queue empty.
        ERR_clear_error();
        handshakeDone_ = true;
    }
    // The rest of the step may block on a send: never inside the turn.
    if (!inOwnRun)
        QelCommon::ThreadPool::Post([self = shared_from_this()] { self->FinishStep(); });
}

void SslAcceptor::FinishStep()
{
    CompleteCallback done;
    int closeFd = 0;
    {
        std::lock_guard lock(lock_);
        if (__closed || !std::exchange(handshakeDone_, false))
            return;
        AfterHandshake(done);
        closeFd = std::exchange(toClose_, 0);
    }
    CloseOffLock(closeFd);
    if (done)
        done(shared_from_this());
}

void SslAcceptor::AfterHandshake(CompleteCallback& done)
{
    if (!TryOutput_wbio_Data()) {
        CloseLocked();
        return;
    }
    if (handshakeResult_ == 1) {
        completed_ = true;
        completedFd_ = SocketFd;
        done = std::move(_completeCallback);
        return;
    }
    if (handshakeError_ == SSL_ERROR_WANT_READ || handshakeError_ == SSL_ERROR_WANT_WRITE) {
        bool deadlinePassed = false;
        if (!WaitAgain(WaitLimits.StepWaitSec, deadlinePassed)) {
            if (deadlinePassed)
                SendAbort();
            CloseLocked();
        }
        return;
    }
    SendAbort();
    CloseLocked();
}

// Checks and assembles the first record. False when the step ends here:
// the record is incomplete (a wait for the rest is registered) or refused.
bool SslAcceptor::CollectFirstRecord(std::vector<uint8_t>& data)
{
    if (!_lastReadyData.empty()) {
        if (_lastReadyData.size() + data.size() > MaxFirstRecord) {
            SendAbort();
            CloseLocked();
            return false;
        }
        data.insert(data.begin(), _lastReadyData.begin(), _lastReadyData.end());
        _lastReadyData.clear();
    }
    const bool oldHelloForm = (data[0] & 0x80) != 0;
    if (oldHelloForm || data[0] != kHandshakeRecord || (data.size() > 5 && data[5] != kClientHello)) {
        SendAbort();
        CloseLocked();
        return false;
    }
    if (!RecordComplete(data)) {
        _lastReadyData = std::move(data);
        bool deadlinePassed = false;
        if (!WaitAgain(WaitLimits.StepWaitSec, deadlinePassed)) {
            SendAbort();
            CloseLocked();
        }
        return false;
    }
    return true;
}

bool SslAcceptor::InitSSL(std::span<const uint8_t> buf)
{
    if (ssl_)
        return true;
    std::string host;
    const ParseHelloTypes parsed = GetSslClientHelloServerName(buf, host);
    if (parsed == ParseHelloTypes::NotHelloPacket || parsed == ParseHelloTypes::DataError)
        return false;

    SSL_CTX* ctx = nullptr;
    if (host.size() > 2)
        ctx = QelCommon::LibSslHelper::FindCtxByServerName(host);
    if (!ctx)
        ctx = QelCommon::LibSslHelper::DefaultCTX();
    if (!ctx)
        return false;

    QelCommon::SslPtr ssl(Api::SSL_new(ctx));
    if (!ssl)
        return false;
    QelCommon::BioPtr rbio(Api::BIO_new(Api::BIO_s_mem()));
    QelCommon::BioPtr wbio(Api::BIO_new(Api::BIO_s_mem()));
    if (!rbio || !wbio)
        return false;
    // An empty BIO asks for a retry instead of reporting end of file.
    Api::BIO_set_mem_eof_return(rbio.get(), -1);
    Api::BIO_set_mem_eof_return(wbio.get(), -1);
    rbio_ = rbio.release();
    wbio_ = wbio.release();
    Api::SSL_set_bio(ssl.get(), rbio_, wbio_);
    Api::SSL_set_accept_state(ssl.get());
    ssl_ = std::move(ssl);
    return true;
}

bool SslAcceptor::TryOutput_wbio_Data()
{
    if (SocketFd == 0 || !ssl_ || !wbio_)
        return false;
    return Try_OutBIO_ToNetwork(SocketFd, wbio_, ssl_.get());
}

bool SslAcceptor::Try_OutBIO_ToNetwork(int sck, BIO* wbio, SSL* ssl)
{
    if (sck < 3 || !wbio || !ssl)
        return false;
    uint8_t buf[ReadChunk];
    while (Api::BIO_pending(wbio) > 0) {
        const int n = Api::BIO_read(wbio, buf, sizeof buf);
        if (n == 0)
            break;
        if (n > 0) {
            if (!UnixSocketApis::SendBytes_Block(sck, buf, n, kHandshakeSendMs))
                return false;
            continue;
        }
        const bool interrupted =
            QelCommon::Libc::LastErrno() == EINTR && Api::SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL;
        if (!interrupted && !Api::BIO_should_retry(wbio))
            break;
    }
    return true;
}

void SslAcceptor::SendAbort()
{
    if (__closed || SocketFd <= 2)
        return;
    UnixSocketApis::SetBlock(SocketFd, true);
    UnixSocketApis::SetSendTimeout(SocketFd, kAbortSendMs);
    // The peer may be gone already; nothing depends on the alert arriving.
    (void)::send(SocketFd, AbortRecord.data(), AbortRecord.size(), MSG_NOSIGNAL);
}

void SslAcceptor::Close()
{
    int closeFd = 0;
    {
        std::lock_guard lock(lock_);
        if (__closed)
            return;
        // A wait may be pending when the close comes from outside: cancel
        // it before the descriptor number can be reused. Its callback then
        // finds the acceptor closed.
        if (started_ && !completed_ && SocketFd > 2)
            NetCore::RemoveEventListenTask(SocketFd);
        CloseLocked();
        closeFd = std::exchange(toClose_, 0);
    }
    CloseOffLock(closeFd);
}

void SslAcceptor::CloseLocked()
{
    if (__closed)
        return;
    __closed = true;
    ssl_.reset();  // frees both BIOs with the session
    rbio_ = nullptr;
    wbio_ = nullptr;
    _lastReadyData.clear();
    // Closed by the caller once the lock is released (CloseOffLock).
    if (const int fd = std::exchange(SocketFd, 0); fd > 2)
        toClose_ = fd;
    _completeCallback.Reset();
}

bool SslAcceptor::IsClosed() const
{
    std::lock_guard lock(lock_);
    return __closed;
}

std::unique_ptr<QelCommon::SslUnit> SslAcceptor::MakeSslUnit()
{
    std::lock_guard lock(lock_);
    if (!completed_ || !ssl_)
        return nullptr;
    auto unit = std::make_unique<QelCommon::SslUnit>(completedFd_, std::move(ssl_), rbio_, wbio_);
    rbio_ = nullptr;
    wbio_ = nullptr;
    return unit;
}

QelCommon::SslPtr SslAcceptor::ReleaseSsl() noexcept
{
    std::lock_guard lock(lock_);
    if (!completed_)
        return nullptr;
    rbio_ = nullptr;
    wbio_ = nullptr;
    return std::move(ssl_);
}

int SslAcceptor::ReleaseSocketFd() noexcept
{
    std::lock_guard lock(lock_);
    if (!completed_)
        return 0;
    return std::exchange(SocketFd, 0);
}

}  // namespace QelNetEngine
