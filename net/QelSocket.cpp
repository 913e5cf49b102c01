/*
 * Holds one connection's descriptor and addresses and carries it from creation to a single close.
 * Asynchronous reads and sends are passed to the reader and writer with a shared reference to the
 * connection; blocking sends run here, on connections without TLS, while they hold the write flag.
 * Two atomics steer this: a handle of 0 means closed, and a cleared connected mark makes later
 * transfers fail although the descriptor may still be open. DoClose takes both and settles what
 * happens to the descriptor; Dispose also closes the linked blocking socket.
 */
#include "net/QelSocket.h"

#include "common/Libc.h"
#include "common/UnixSocketApis.h"
#include "net/LingeringClose.h"
#include "net/NetCore.h"
#include "net/QelEpollApi.h"
#include "net/QelSocketConnCounter.h"
#include "net/QelSocketReader.h"
#include "net/QelSocketWriter.h"
#include "net/SocketCloseHelper.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <string>

namespace QelNetEngine::Sockets {

namespace {

using QelCommon::Libc;
using QelCommon::QelNetAddress;
using QelCommon::QelNetAddressHelper;
using QelCommon::UnixSocketApis;

QelNetAddress LocalOrGiven(int fd, QelNetAddress given)
{
    if (given.Family != 0)
        return given;
    QelNetAddress found;
    int err = 0;
    if (!QelNetAddressHelper::TryGetLocalNetAddress(fd, found, err))
        throw std::runtime_error("QelSocket Error: Cann't read local ip address info.");
    return found;
}

QelNetAddress RemoteOrGiven(int fd, QelNetAddress given)
{
    if (given.Family != 0)
        return given;
    QelNetAddress found;
    int err = 0;
    if (!QelNetAddressHelper::TryGetRemoteNetAddress(fd, found, err))
        throw std::runtime_error("QelSocket Error: Cann't read reomte ip address info.");
    return found;
}

// Send time-outs below 3 s mean 30 s, as for the asynchronous sends.
int SendTimeoutMsec(uint32_t tmout_sec)
{
    // 2 gives 30000 ms, 3 gives 3000 ms. The cap of 86400 s keeps the product at 86400000, well
    // inside an int.
    const uint32_t sec = tmout_sec < 3 ? 30 : std::min<uint32_t>(tmout_sec, 86400);
    return static_cast<int>(sec * 1000);
}

QelCommon::UniqueFd OpenReadOnly(const std::string& filename)
{
    int fd;
    do {
        fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    return QelCommon::UniqueFd(fd);
}

}  // namespace

QelSocket::QelSocket(int sckfd, std::unique_ptr<QelCommon::SslUnit> ssl, QelNetAddress l_addr, QelNetAddress r_addr)
    : _ssl(std::move(ssl))
{
    // Both lookups can throw, so they come before the handle is stored and the connection counted.
    // DoClose later checks the descriptor against these ports, so they must be the connection's
    // own.
    _localAddrInfo = LocalOrGiven(sckfd, std::move(l_addr));
    _remoteAddrInfo = RemoteOrGiven(sckfd, std::move(r_addr));
    _socket_handle.store(sckfd);
    _isUnixSocket = _remoteAddrInfo.Family == UnixSocketApis::Consts().AF_UNIX_;
    _connected.store(1);
    // _counted records which branch was taken, so that DoClose takes back the per-address count
    // only if it was added here.
    if (!_isUnixSocket && _remoteAddrInfo.AddressID != 0) {
        QelSocketConnCounter::Add(_remoteAddrInfo.AddressID);
        _counted = true;
    } else {
        _held.emplace();
    }
}

QelSocket::~QelSocket() { Dispose(); }

std::shared_ptr<QelSocket> QelSocket::CreateSocket(int sckfd, std::unique_ptr<QelCommon::SslUnit> ssl,
                                                   QelNetAddress localAddr, QelNetAddress remoteAddr)
{
    // 0 is the mark of a closed socket in _socket_handle, so it can't serve as a live descriptor.
    if (sckfd < 1)
        throw std::runtime_error("QelSocket: Create Socket failure:The socket handle illegal (socket fd=" +
                                 std::to_string(sckfd) + ")");
    return std::make_shared<QelSocket>(sckfd, std::move(ssl), std::move(localAddr), std::move(remoteAddr));
}

std::shared_ptr<QelSocket> QelSocket::CreateSocket(int sckfd, QelNetAddress localAddr, QelNetAddress remoteAddr)
{
    return CreateSocket(sckfd, nullptr, std::move(localAddr), std::move(remoteAddr));
}

bool QelSocket::TryTakeReadFlag() noexcept
{
    int expected = 0;
    return _is_reading.compare_exchange_strong(expected, 1);
}

bool QelSocket::TryTakeWriteFlag() noexcept
{
    // One flag covers the blocking sends and the close_notify, so their bytes can't interleave.
    // The exchange does not wait for the holder: a caller that finds 1 gets false and must not
    // release the flag.
    int expected = 0;
    return _is_writing.compare_exchange_strong(expected, 1);
}

void QelSocket::RecvAsync(std::span<uint8_t> buffer, uint32_t timeout_sec, RecvDone done)
{
    // On a closed connection done runs right here, before RecvAsync returns, so a caller must be
    // ready for the completion on its own stack and must not hold a lock that done takes.
    if (SocketHandle() == 0 || !IsConnected()) {
        done(-1);
        return;
    }
    try {
        QelSocketReader::ReadNonblock(shared_from_this(), buffer, std::move(done), timeout_sec);
    } catch (...) {
        // Not started: the completion is still ours.
        done(-1);
    }
}

void QelSocket::SendAsync(std::span<const uint8_t> part1, std::span<const uint8_t> part2, uint32_t tmout_sec,
                          SendDone done)
{
    if (SocketHandle() == 0 || !IsConnected()) {
        done(false);
        return;
    }
    try {
        QelSocketWriter::WriteNonblock(shared_from_this(), part1, part2, std::move(done), tmout_sec);
    } catch (...) {
        done(false);
    }
}

void QelSocket::SendFileAsync(std::span<const uint8_t> header, QelCommon::UniqueFd file, int64_t offset,
                              int64_t length, uint32_t tmout_sec, SendDone done)
{
    std::shared_ptr<const QelCommon::UniqueFd> owned;
    try {
        owned = std::make_shared<const QelCommon::UniqueFd>(std::move(file));
    } catch (...) {
        // The file, if still here, closes with `file`.
        done(false);
        return;
    }
    SendFileAsync(header, std::move(owned), offset, length, tmout_sec, std::move(done));
}

void QelSocket::SendFileAsync(std::span<const uint8_t> header, std::shared_ptr<const QelCommon::UniqueFd> file,
                              int64_t offset, int64_t length, uint32_t tmout_sec, SendDone done)
{
    if (SocketHandle() == 0 || !IsConnected() || !file) {
        // The reference is dropped before the completion runs, so a file held by nobody else is
        // already closed when done is called.
        file.reset();
        done(false);
        return;
    }
    try {
        QelSocketWriter::WriteNonblock(shared_from_this(), header, std::move(file), offset, length, std::move(done),
                                       tmout_sec);
    } catch (...) {
        done(false);
    }
}

void QelSocket::SendFileAsync(std::span<const uint8_t> header, const std::string& filename, int64_t offset,
                              int64_t length, uint32_t tmout_sec, SendDone done)
{
    // A file that can't be opened fails this send alone: nothing has gone out, and the connection
    // is not marked down.
    QelCommon::UniqueFd file = OpenReadOnly(filename);
    if (!file) {
        done(false);
        return;
    }
    SendFileAsync(header, std::move(file), offset, length, tmout_sec, std::move(done));
}

bool QelSocket::TcpBlockSend(std::span<const uint8_t> part1, std::span<const uint8_t> part2, uint32_t tmout_sec)
{
    if (_ssl)
        throw std::logic_error("QelSocket.TcpBlockSend: blocking sends are not available on TLS connections.");
    const int fd = SocketHandle();
    if (fd == 0 || !IsConnected())
        return false;
    if (part1.empty() && part2.empty())
        return true;
    if (!TryTakeWriteFlag())
        throw std::runtime_error("QelSocket.TcpBlockSend: a write is already in flight.");
    const int timeoutMsec = SendTimeoutMsec(tmout_sec);
    // part2 is sent only when part1 succeeded, and each is given the full time-out.
    bool ok = (part1.empty() || UnixSocketApis::SendBytes_Block(fd, part1, timeoutMsec)) &&
              (part2.empty() || UnixSocketApis::SendBytes_Block(fd, part2, timeoutMsec));
    ReleaseWriteFlag();
    // After a failure the peer may have part of the bytes, so nothing sent later could line up.
    // The connection is marked down, but its descriptor stays open until a close.
    if (!ok)
        MarkDisconnected();
    return ok;
}

bool QelSocket::TcpBlockSendFile(std::span<const uint8_t> header, const std::string& file, int64_t file_offset,
                                 int64_t file_size, uint32_t tmout_sec)
{
    if (_ssl)
        throw std::logic_error("QelSocket.TcpBlockSendFile: blocking sends are not available on TLS connections.");
    const int fd = SocketHandle();
    if (fd == 0 || !IsConnected())
        return false;
    if (!TryTakeWriteFlag())
        throw std::runtime_error("QelSocket.TcpBlockSendFile: a write is already in flight.");
    const int timeoutMsec = SendTimeoutMsec(tmout_sec);
    bool ok = header.empty() || UnixSocketApis::SendBytes_Block(fd, header, timeoutMsec);
    QelCommon::UniqueFd in;
    if (ok) {
        in = OpenReadOnly(file);
        if (!in) {
            ReleaseWriteFlag();
            return false;
        }
    }
    // Negative values count as 0, so a negative size sends the header alone, though the file must
    // still open.
    int64_t offset = file_offset < 0 ? 0 : file_offset;
    int64_t left = file_size < 0 ? 0 : file_size;
    while (ok && left > 0) {
        // The loop relies on the call to move offset by what it sent and counts only left itself:
        // 100000 bytes with 65536 sent leave 34464.
        const ssize_t sent = UnixSocketApis::SendFile_linux(fd, in.Get(), &offset, static_cast<size_t>(left));
        if (sent > 0) {
            left -= sent;
            continue;
        }
        // 0: the file ended before the range did; the rest never comes.
        if (sent == 0) {
            ok = false;
            break;
        }
        const int err = Libc::LastErrno();
        if (err == EINTR)
            continue;
        // A full send buffer waits for room, with the whole time-out for each wait and not for the
        // transfer. Any result but 1, or another error, sets ok to false and ends the loop.
        ok = err == EAGAIN && UnixSocketApis::WaitForWrite(fd, timeoutMsec) == 1;
    }
    in.Reset();
    ReleaseWriteFlag();
    if (!ok)
        MarkDisconnected();
    return ok;
}

void QelSocket::CancelEventListen()
{
    // The test for more than 2 leaves out 0, the closed mark, along with descriptors 1 and 2.
    const int fd = SocketHandle();
    if (IsConnected() && fd > 2)
        QelEpollApi::QelEpoll_Remove(fd, 2);
}

void QelSocket::DoClose(bool abortive)
{
    const int wasConnected = _connected.exchange(0);
    // Of several closers only one gets the number; the others see 0 and return, so the clean-up
    // below runs once.
    const int fd = _socket_handle.exchange(0);
    if (fd == 0)
        return;
    if (!_isUnixSocket &&
        QelNetAddressHelper::PortIsChanged(fd, _localAddrInfo.Port, _remoteAddrInfo.Port)) {
        // The number now carries another connection: ours is already gone.
        NetCore::WriteLog("* DEBUG: QelSocket.DoClose(): Socket port is changed. Socket fd=" + std::to_string(fd));
    } else if (abortive && !_isUnixSocket) {
        // Even after a failed read (the peer's half-close): the reset is
        // what tells the peer that nothing it got was whole.
        SocketCloseHelper::AddAbortive(fd);
    } else {
        // An orderly end: a live connection, or one whose peer ended its
        // side with its own close_notify.
        if (_ssl && !abortive && (wasConnected != 0 || PeerEndedOrderly()))
            SendCloseNotify(fd);
        // Lingering is only for a connection still marked connected; otherwise the helper's second
        // argument tells it that the connection was already down. An abortive close of a unix
        // socket also ends here, without a close_notify.
        if (wasConnected != 0 && LingersOnClose())
            LingeringClose::Start(fd);
        else
            SocketCloseHelper::Add(fd, wasConnected == 0, _isUnixSocket);
    }
    // Reached on all three paths, also when the number belongs to another connection, because the
    // count and the TLS state are this object's own. The TLS handle goes last, as the close_notify
    // above still needs it.
    if (_counted)
        QelSocketConnCounter::Del(_remoteAddrInfo.AddressID);
    _held.reset();
    if (_ssl)
        _ssl->ReleaseHandle();
}

void QelSocket::SendCloseNotify(int fd)
{
    // A write in flight would have the close_notify land inside its
    // bytes: then none goes out.
    if (!TryTakeWriteFlag())
        return;
    const QelCommon::SslUnit::Bytes notify = _ssl->CloseNotify();
    // Only what the socket takes at once: the close never waits, and a
    // client that reads nothing more loses nothing by it.
    if (!notify.Data.empty())
        (void)UnixSocketApis::SendBytes_NoBlock(fd, notify.Data.data(), static_cast<int64_t>(notify.Data.size()));
    ReleaseWriteFlag();
}

void QelSocket::Close() noexcept
{
    // DoClose clears the handle before the steps that can throw, so a failure is logged and a
    // second Close finds nothing to do. No exception may leave here, since the destructor closes
    // through this call.
    try {
        DoClose();
    } catch (const std::exception& e) {
        NetCore::WriteLog(std::string("* ERROR: QelSocket.Close() Call DoClose():\n") + e.what());
    } catch (...) {
        NetCore::WriteLog("* ERROR: QelSocket.Close() Call DoClose():\nunknown exception");
    }
}

void QelSocket::CloseAbortive() noexcept
{
    try {
        DoClose(true);
    } catch (const std::exception& e) {
        NetCore::WriteLog(std::string("* ERROR: QelSocket.CloseAbortive() Call DoClose():\n") + e.what());
    } catch (...) {
        NetCore::WriteLog("* ERROR: QelSocket.CloseAbortive() Call DoClose():\nunknown exception");
    }
}

void QelSocket::Dispose() noexcept
{
    int expected = 0;
    if (!_disposed.compare_exchange_strong(expected, 1))
        return;
    if (SocketHandle() != 0)
        Close();
    // The connection's own descriptor goes first, then the linked socket. If that socket started
    // the disposal, its Close returns at once, its handle being -1 already.
    if (auto sub = _sub_blockSocket.exchange(nullptr)) {
        try {
            sub->Close();
        } catch (...) {
            NetCore::WriteLog("* ERROR: QelSocket.Dispose(): closing the blocking socket failed");
        }
    }
}

std::shared_ptr<BlockSocketLink> QelSocket::SubBlockSocket() const { return _sub_blockSocket.load(); }

void QelSocket::SubBlockSocket(std::shared_ptr<BlockSocketLink> value)
{
    if (!value)
        return;
    // The first link wins: once one is set, a later value is dropped without notice.
    std::shared_ptr<BlockSocketLink> empty;
    _sub_blockSocket.compare_exchange_strong(empty, std::move(value));
}

}  // namespace QelNetEngine::Sockets
