#include "net/SslAcceptor.h"

#include "common/Errno.h"
#include "common/LibSslApis.h"
#include "common/LibSslHelper.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "common/UnixSocketApis.h"
#include "engine/Immortal.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"
#include "net/SocketCloseHelper.h"
#include "net/TlsRecord.h"
#include "net/TurnLanes.h"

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

// Hand-shake steps of different connections run in parallel, at most one
// per hardware thread. A step beyond that waits in the queue for the next
// lane that comes free, so a burst of new connections neither parks a pool
// thread per step nor grows the pool past one thread per lane.
TurnLanes& HandshakeTurns()
{
    static QelEpollEngine::Immortal<TurnLanes> turns(
        static_cast<std::size_t>(QelCommon::QelFuncs::CpuCount()),
        [](TurnLanes::Task lane) { QelCommon::ThreadPool::Post(std::move(lane)); });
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

// Receives up to buffer's size without waiting and stops at the first
// short read: the socket was empty then, so one more call would only say
// so. The count, 0 when nothing came (end of stream, error or nothing
// there).
int ReceiveAvailable(int fd, std::span<uint8_t> buffer)
{
    size_t got = 0;
    while (got < buffer.size()) {
        const size_t asked = buffer.size() - got;
        const ssize_t r = QelCommon::Libc::recv(fd, buffer.data() + got, asked, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && QelCommon::Libc::LastErrno() == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < asked)
            break;
    }
    return static_cast<int>(got);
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
    // An event loop that sees the wait end runs the step itself while a
    // lane is free (a step never blocks: output the socket does not take
    // goes to the pool), which spares a hand-off and a wake-up per step;
    // any other engine thread only queues it.
    try {
        NetCore::WaitCanReadAsync(SocketFd, seconds, [self](int, int result) {
            const SOCKEVENT env = result == 1 ? CanRead : result == 0 ? TimeOut : CloseOrError;
            TurnLanes::Task step([self, env] { self->OnNetEvent(env); });
            if (EventLoops::OnLoopThread())
                HandshakeTurns().RunHereOrQueue(std::move(step));
            else
                HandshakeTurns().Queue(std::move(step));
        });
    } catch (const std::runtime_error&) {
        return false;  // not registered
    }
    return true;
}

void SslAcceptor::OnNetEvent(SOCKEVENT env)
{
    CompleteCallback done;
    std::vector<uint8_t> unsent;
    int closeFd = 0;
    {
        std::lock_guard lock(lock_);
        if (__closed)
            return;  // closed meanwhile: this is its cancelled wait
        if (Step(env))
            Handshake(done, unsent);
        closeFd = std::exchange(toClose_, 0);
    }
    CloseOffLock(closeFd);
    if (!unsent.empty()) {
        // The client's window is full: waiting for it is the pool's, never
        // a lane's.
        QelCommon::ThreadPool::Post(
            [self = shared_from_this(), unsent = std::move(unsent)] { self->FinishUnsent(unsent); });
        return;
    }
    if (done)
        done(shared_from_this());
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

    uint8_t received[ReadChunk];
    const int count = ReceiveAvailable(SocketFd, received);
    if (count <= 0) {
        CloseLocked();
        return false;
    }
    std::span<const uint8_t> data(received, static_cast<size_t>(count));

    if (!ssl_) {
        if (!CollectFirstRecord(data))
            return false;
        if (!InitSSL(data)) {
            SendAbort();
            CloseLocked();
            return false;
        }
    }

    const int size = static_cast<int>(data.size());
    const bool written = Api::BIO_write(rbio_, data.data(), size) == size;
    _lastReadyData.clear();  // an assembled first record is the session's now
    if (!written) {
        CloseLocked();
        return false;
    }
    Api::BIO_flush(rbio_);
    return true;
}

void SslAcceptor::Handshake(CompleteCallback& done, std::vector<uint8_t>& unsent)
{
    ERR_clear_error();
    const int result = Api::SSL_do_handshake(ssl_.get());
    handshakeResult_ = result;
    handshakeError_ = result == 1 ? SSL_ERROR_NONE : Api::SSL_get_error(ssl_.get(), result);
    // The thread serves other work next: leave its error queue empty.
    ERR_clear_error();
    if (!SendOutputNow(unsent)) {
        CloseLocked();
        return;
    }
    if (unsent.empty())
        AfterOutput(done);
}

void SslAcceptor::FinishUnsent(const std::vector<uint8_t>& unsent)
{
    CompleteCallback done;
    int closeFd = 0;
    {
        std::lock_guard lock(lock_);
        if (__closed)
            return;
        if (UnixSocketApis::SendBytes_Block(SocketFd, unsent, kHandshakeSendMs) && TryOutput_wbio_Data())
            AfterOutput(done);
        else
            CloseLocked();
        closeFd = std::exchange(toClose_, 0);
    }
    CloseOffLock(closeFd);
    if (done)
        done(shared_from_this());
}

void SslAcceptor::AfterOutput(CompleteCallback& done)
{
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

// Checks and assembles the first record; data then covers all of it. False
// when the step ends here: the record is incomplete (a wait for the rest is
// registered) or refused.
bool SslAcceptor::CollectFirstRecord(std::span<const uint8_t>& data)
{
    if (!_lastReadyData.empty()) {
        if (_lastReadyData.size() + data.size() > MaxFirstRecord) {
            SendAbort();
            CloseLocked();
            return false;
        }
        _lastReadyData.insert(_lastReadyData.end(), data.begin(), data.end());
        data = _lastReadyData;
    }
    const bool oldHelloForm = (data[0] & 0x80) != 0;
    if (oldHelloForm || data[0] != kHandshakeRecord || (data.size() > 5 && data[5] != kClientHello)) {
        SendAbort();
        CloseLocked();
        return false;
    }
    if (!RecordComplete(data)) {
        if (_lastReadyData.empty())
            _lastReadyData.assign(data.begin(), data.end());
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

    // The look-up's reference keeps the context whole until the session
    // holds its own, even when a reload drops it from the table meanwhile.
    const std::string_view name = host.size() > 2 ? std::string_view(host) : std::string_view();
    const auto chosen = QelCommon::LibSslHelper::ChooseCtx(name, true, EventLoops::CurrentLoop());
    if (!chosen.Ctx)
        return false;

    QelCommon::SslPtr ssl(Api::SSL_new(chosen.Ctx.get()));
    if (!ssl)
        return false;
    // The session cache and ticket keys stay the site context's; the
    // look-ups of the hand-shake go to this loop's own copy of it.
    if (chosen.LoopCtx != chosen.Ctx.get() && Api::SSL_set_SSL_CTX(ssl.get(), chosen.LoopCtx) == nullptr)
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

bool SslAcceptor::SendOutputNow(std::vector<uint8_t>& unsent)
{
    if (SocketFd == 0 || !ssl_ || !wbio_)
        return false;
    uint8_t buf[ReadChunk];
    while (Api::BIO_pending(wbio_) > 0) {
        const int n = Api::BIO_read(wbio_, buf, sizeof buf);
        if (n <= 0)
            break;  // a memory BIO with bytes pending always gives some
        std::span<const uint8_t> chunk(buf, static_cast<size_t>(n));
        if (unsent.empty()) {
            const int64_t sent = UnixSocketApis::SendBytes_NoBlock(SocketFd, chunk.data(), n);
            if (sent < 0)
                return false;
            chunk = chunk.subspan(static_cast<size_t>(sent));
        }
        // Once one byte is left over, everything after it waits behind it.
        unsent.insert(unsent.end(), chunk.begin(), chunk.end());
    }
    return true;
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
    // The peer may be gone already; nothing depends on the alert arriving.
    // An event loop never waits for room: there the alert goes only when
    // the socket takes it at once.
    if (EventLoops::OnLoopThread()) {
        (void)::send(SocketFd, AbortRecord.data(), AbortRecord.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    UnixSocketApis::SetBlock(SocketFd, true);
    UnixSocketApis::SetSendTimeout(SocketFd, kAbortSendMs);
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
