#include "net/QelSocketReader.h"

#include "common/Errno.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "common/UnixSocketApis.h"
#include "net/EngineHandlers.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"
#include "net/QelEpollApi.h"
#include "net/Recycled.h"
#include "net/WorkThreadPool.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <string>
#include <vector>

namespace QelNetEngine::Sockets {

namespace {

using QelCommon::UnixSocketApis;

// Network bytes taken per receive on a TLS connection; plaintext that does
// not fit the caller's buffer stays in the session for the next read.
constexpr size_t kTlsReceiveMax = 65536;
constexpr int kFlushBeforeReadMsec = 3000;
constexpr int kFlushAfterReadMsec = 5000;

// One pending read. While an engine wait is registered, the engine's user
// data is this object, released into the pointer and taken back by the
// handler (or at once when registering fails).
struct WorkPack {
    std::shared_ptr<QelSocket> Socket;
    QelSocket::RecvDone CompleteCallback;
    std::span<uint8_t> Buffer;
    uint32_t TimeOut_sec = 30;
    int ResultReady = 0;

    void Clear() noexcept
    {
        Socket.reset();
        CompleteCallback.Reset();
        Buffer = {};
        TimeOut_sec = 30;
        ResultReady = 0;
    }
};
using PackPtr = Recycled<WorkPack>::Ptr;

void RealRead(PackPtr pack, bool isepoll);

void AsyncCallback_ToCaller(PackPtr pack, bool isepoll)
{
    QelSocket& sck = *pack->Socket;
    sck.ReleaseReadFlag();
    if (pack->ResultReady == -1)
        sck.MarkDisconnected();
    if (!pack->CompleteCallback) {
        sck.Close();
        return;
    }
    if (isepoll) {
        pack->CompleteCallback(pack->ResultReady);
        return;
    }
    // Found without an event: inline with a nesting bound on a loop, else
    // never inside ReadNonblock.
    const int result = pack->ResultReady;
    EventLoops::Complete(sck.SocketHandle(),
                         [done = std::move(pack->CompleteCallback), result]() mutable { done(result); });
}

void Deliver(PackPtr pack, int result, bool isepoll)
{
    pack->ResultReady = result;
    AsyncCallback_ToCaller(std::move(pack), isepoll);
}

// Sends what the TLS session wants to send (alerts, tickets, key updates),
// when no write holds the connection. false when the send failed.
bool FlushTlsOutput(QelSocket& sck, int fd, int timeoutMsec)
{
    if (fd <= 2)
        return false;
    QelCommon::SslUnit::Bytes pending = sck.Ssl()->TryReadAtNetData();
    if (pending.Error || pending.Data.empty())
        return true;
    return UnixSocketApis::SendBytes_Block(fd, std::span<const uint8_t>(pending.Data), timeoutMsec);
}

// One receive, as RecvBytes_NoBlock reports it (-1 with no error when
// nothing is there, -1 with EREMOTE when the peer closed), without a
// second call to find the socket empty after a short read.
int RecvOnce(int fd, std::span<uint8_t> into, QelCommon::Errno& lastError)
{
    lastError = QelCommon::Errno{};
    for (;;) {
        const ssize_t r = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0)
            return static_cast<int>(r);
        if (r == 0) {
            lastError = QelCommon::Errno::EREMOTE_;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            lastError = static_cast<QelCommon::Errno>(errno);
        return -1;
    }
}

// Registers the read wait; on failure the pack comes back. A plain socket
// is found empty before every wait (a receive that failed with EAGAIN or
// came back short), so its waits may stay edge-armed; a TLS socket may
// wait with bytes left behind (a record's start) and waits one-shot.
PackPtr TryAddToEpollEngine(PackPtr pack)
{
    QelSocket& sck = *pack->Socket;
    const int fd = sck.SocketHandle();
    if (fd <= 2)
        return pack;
    const unsigned timeout = pack->TimeOut_sec;
    const bool edge = sck.Ssl() == nullptr;
    WorkPack* raw = pack.release();
    const auto handler = &EngineHandlers::QelSocketReader_OnEpollEvent;
    const int placed = edge ? QelEpollApi::QelEpoll_ListenEdge(fd, raw, handler, timeout, sck.TakeFirstEdgeWait())
                            : QelEpollApi::QelEpoll_Listen(fd, CanRead, raw, handler, timeout);
    if (placed != 0)
        return PackPtr(raw);
    return nullptr;
}

void WaitOrFail(PackPtr pack, bool isepoll)
{
    PackPtr back = TryAddToEpollEngine(std::move(pack));
    if (back)
        Deliver(std::move(back), -1, isepoll);
}

void RealRead(PackPtr pack, bool isepoll)
{
    QelSocket& sck = *pack->Socket;
    const int fd = sck.SocketHandle();
    if (fd <= 2) {
        Deliver(std::move(pack), -1, isepoll);
        return;
    }
    QelCommon::SslUnit* ssl = sck.Ssl();
    const int size = static_cast<int>(std::min<size_t>(pack->Buffer.size(), INT32_MAX));
    QelCommon::Errno lastError{};
    int count;
    if (!ssl) {
        count = EventLoops::Enabled() ? RecvOnce(fd, pack->Buffer.first(static_cast<size_t>(size)), lastError)
                                      : UnixSocketApis::RecvBytes_NoBlock(fd, pack->Buffer, 0, size, lastError);
        // A short read emptied the socket: the next read waits first.
        sck.NoteShortRead(count >= 0 && count < size);
        if (count < 0) {
            if (lastError != QelCommon::Errno{}) {
                sck.NotePeerEnd(lastError == QelCommon::Errno::EREMOTE_);
                Deliver(std::move(pack), -1, isepoll);
            }
            else
                WaitOrFail(std::move(pack), isepoll);
            return;
        }
    } else {
        std::vector<uint8_t> network(std::min<size_t>(static_cast<size_t>(size), kTlsReceiveMax));
        const int received =
            UnixSocketApis::RecvBytes_NoBlock(fd, network, 0, static_cast<int>(network.size()), lastError);
        if (received < 0) {
            if (lastError != QelCommon::Errno{}) {
                // Only a close_notify ends a TLS stream in order: a bare FIN
                // may be an attacker's or a crashed peer's and leaves a body
                // that the close delimits unfinished.
                sck.NotePeerEnd(false);
                Deliver(std::move(pack), -1, isepoll);
            } else {
                WaitOrFail(std::move(pack), isepoll);
            }
            return;
        }
        const auto plain = ssl->NetDataToLocalData(
            std::span<const uint8_t>(network.data(), static_cast<size_t>(received)), pack->Buffer);
        if (plain.Error) {
            sck.NotePeerEnd(plain.PeerClosed);
            if (plain.Count == 0) {
                Deliver(std::move(pack), -1, isepoll);
                return;
            }
            // The last records came with the close (or an alert) in one
            // network read: they are delivered, and the next read finds
            // the connection ended.
            sck.MarkDisconnected();
            Deliver(std::move(pack), static_cast<int>(plain.Count), isepoll);
            return;
        }
        count = static_cast<int>(plain.Count);
        if (sck.TryTakeWriteFlag()) {
            FlushTlsOutput(sck, fd, kFlushAfterReadMsec);
            sck.ReleaseWriteFlag();
        }
    }
    if (count == 0 && (!isepoll || ssl)) {
        WaitOrFail(std::move(pack), isepoll);
        return;
    }
    Deliver(std::move(pack), count, isepoll);
}

// On a work-thread pool thread (or the engine worker when the pool refused).
void ParseEpollEvent(PackPtr pack, int event)
{
    if (event == TimeOut) {
        Deliver(std::move(pack), 0, true);
        return;
    }
    if (event == CanRead && pack->Socket->IsConnected()) {
        RealRead(std::move(pack), true);
        return;
    }
    Deliver(std::move(pack), -1, true);
}

}  // namespace


void QelSocketReader::ReadNonblock(const std::shared_ptr<QelSocket>& sck, std::span<uint8_t> buffer,
                                   QelSocket::RecvDone&& done, uint32_t timeout_sec)
{
    if (!sck->IsConnected() || !sck->TryTakeReadFlag()) {
        done(-1);
        return;
    }
    // On a loop a plain receive is tried before anything is allocated: a
    // result that is there completes without a pending-read record. After a
    // short read the socket is known empty and the wait comes first.
    bool tried = false;
    if (!sck->Ssl() && EventLoops::Enabled() && sck->SocketHandle() > 2) {
        tried = true;
        if (!sck->TakeShortRead()) {
            const int fd = sck->SocketHandle();
            const auto into = buffer.first(std::min<size_t>(buffer.size(), INT32_MAX));
            QelCommon::Errno lastError{};
            const int count = RecvOnce(fd, into, lastError);
            sck->NoteShortRead(count >= 0 && static_cast<size_t>(count) < into.size());
            if (count > 0 || lastError != QelCommon::Errno{}) {
                const int result = count > 0 ? count : -1;
                sck->ReleaseReadFlag();
                if (result == -1) {
                    sck->NotePeerEnd(lastError == QelCommon::Errno::EREMOTE_);
                    sck->MarkDisconnected();
                }
                if (!done) {
                    sck->Close();
                    return;
                }
                EventLoops::Complete(fd, [done = std::move(done), result]() mutable { done(result); });
                return;
            }
        }
    }
    PackPtr pack;
    try {
        pack = Recycled<WorkPack>::Take();
    } catch (...) {
        sck->ReleaseReadFlag();
        throw;
    }
    pack->Socket = sck;
    pack->Buffer = buffer;
    pack->TimeOut_sec = timeout_sec < 2 ? 30 : timeout_sec;
    pack->CompleteCallback = std::move(done);

    // From here on the pack owns the completion: failures are delivered.
    try {
        if (QelCommon::SslUnit* ssl = sck->Ssl()) {
            const auto held = ssl->TryReadAtLocalData(buffer);
            if (held.Count > 0) {
                if (held.Error) {
                    sck->NotePeerEnd(held.PeerClosed);
                    sck->MarkDisconnected();
                }
                Deliver(std::move(pack), static_cast<int>(held.Count), false);
                return;
            }
            if (sck->TryTakeWriteFlag()) {
                const bool flushed = FlushTlsOutput(*sck, sck->SocketHandle(), kFlushBeforeReadMsec);
                sck->ReleaseWriteFlag();
                if (!flushed) {
                    Deliver(std::move(pack), -1, false);
                    return;
                }
            }
        }
        if (tried) {
            WaitOrFail(std::move(pack), false);
            return;
        }
        RealRead(std::move(pack), false);
    } catch (...) {
        if (pack)
            Deliver(std::move(pack), -1, false);
        else
            NetCore::WriteLog("* ERROR: QelSocketReader: a read failed after it was handed on");
    }
}

}  // namespace QelNetEngine::Sockets

namespace QelNetEngine::EngineHandlers {

void QelSocketReader_OnEpollEvent(int sck, int eve, void* udata) noexcept
{
    Sockets::PackPtr pack(static_cast<Sockets::WorkPack*>(udata));
    if (!pack) {
        // The wait's owner is unknown: the descriptor is left alone.
        NetCore::WriteLog("* ERROR: QelSocketReader: read wait reported without its state, fd=" +
                          std::to_string(sck));
        return;
    }
    if (EventLoops::Enabled()) {
        // On the descriptor's loop thread, the engine's lock released.
        QelCommon::UnhandledException::Guard([&] { Sockets::ParseEpollEvent(std::move(pack), eve); });
        return;
    }
    QelCommon::UnhandledException::Guard([&] {
        WorkThreadPool::Item item{
            [p = std::move(pack), eve]() mutable { Sockets::ParseEpollEvent(std::move(p), eve); }};
        try {
            WorkThreadPool::QueueUserWorkItem(std::move(item));
            return;
        } catch (...) {
        }
        // Refused: finish the read here rather than lose it.
        if (item)
            item();
    });
}

}  // namespace QelNetEngine::EngineHandlers
