/*
 * Runs blocking reads, writes and file sends on one connected socket, with the kernel's socket
 * time-outs limiting each wait. The constructors that are given a descriptor or a connection
 * configure the descriptor, store it in an atomic handle and raise a process-wide count; the
 * transfer calls take it from that handle and throw once it holds -1. Close swaps the handle to
 * -1, so a single caller does the shutdown, the close and the decrement. A socket made from a
 * connection holds it strongly and is held by it weakly, and closing the socket disposes the
 * connection.
 */
#include "net/QelBlockSocket.h"

#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace QelNetEngine::Sockets {

namespace {

using QelCommon::QelNetAddress;
using QelCommon::QelNetAddressHelper;
using QelCommon::UnixSocketApis;

std::atomic<int> g_onlineCount{0};

bool IsLinux()
{
    static const bool isLinux = QelCommon::QelFuncs::IsLinux();
    return isLinux;
}

[[noreturn]] void ThrowWithErrno(const std::string& what, int err)
{
    throw QelBlockSocketIOException(what + ", errno=" + std::to_string(err));
}

const char* const kClosedForSend = "QelNetEngine.Sockets.QelBlockSocket: cannot send on a closed socket.";
const char* const kClosedForRecv = "QelNetEngine.Sockets.QelBlockSocket: cannot receive on a closed socket.";
const char* const kClosedForOption = "QelNetEngine.Sockets.QelBlockSocket: the socket is closed.";

// The part [offset, offset + size) of a buffer, checked.
template <class T>
std::span<T> Part(std::span<T> buffer, int offset, int size)
{
    // The offset is checked before it is subtracted, so the unsigned difference can't wrap, and no
    // sum of offset and size is formed that could overflow. For 10 bytes, offset 8 and size 3 fail
    // because 3 > 10 - 8; offset 10 with size 0 passes and gives an empty part.
    if (offset < 0 || size < 0 || static_cast<size_t>(offset) > buffer.size() ||
        static_cast<size_t>(size) > buffer.size() - static_cast<size_t>(offset))
        throw std::out_of_range("offset");
    return buffer.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
}

// The connection's reference to its blocking socket. Weak: a strong one
// would keep both objects alive until someone closes one of them.
class WeakBlockLink : public BlockSocketLink {
public:
    explicit WeakBlockLink(std::weak_ptr<QelBlockSocket> target) : target_(std::move(target)) {}
    void Close() override
    {
        // The lock keeps the target alive for the whole call. Once the target's destructor is
        // running the lock fails, so a Close that comes back through the connection stops here.
        if (auto target = target_.lock())
            target->Close();
    }
    std::shared_ptr<QelBlockSocket> Target() const { return target_.lock(); }

private:
    std::weak_ptr<QelBlockSocket> target_;
};

}  // namespace

QelBlockSocket::QelBlockSocket() noexcept = default;

std::shared_ptr<QelBlockSocket> QelBlockSocket::FromQelSocket(const std::shared_ptr<QelSocket>& src_socket)
{
    if (!src_socket || src_socket->SocketHandle() < 1)
        throw std::invalid_argument("src_socket");
    if (!src_socket->IsConnected())
        throw QelBlockSocketIOException("QelNetEngine.Sockets.QelBlockSocket: the connection is not connected.");
    if (auto link = std::dynamic_pointer_cast<WeakBlockLink>(src_socket->SubBlockSocket()))
        if (auto existing = link->Target())
            return existing;
    // make_shared needs a public constructor; the private tag type keeps other code from calling
    // it directly. The link is made afterwards because it needs the finished shared_ptr.
    auto block = std::make_shared<QelBlockSocket>(FromSocketTag{}, src_socket);
    src_socket->SubBlockSocket(std::make_shared<WeakBlockLink>(block));
    return block;
}

QelBlockSocket::QelBlockSocket(FromSocketTag, std::shared_ptr<QelSocket> src_socket)
{
    // The duplicate refers to the same open socket, so the blocking mode and time-outs set in
    // Configure hold for the connection's own descriptor too. Only the descriptor numbers are
    // separate, which lets each object close its own.
    const int fd = ::dup(src_socket->SocketHandle());
    if (fd == -1)
        ThrowWithErrno("QelNetEngine.Sockets.QelBlockSocket: dup of the connection's descriptor failed", errno);
    _remoteAddress = src_socket->RemoteAddrInfo();
    _localAddress = src_socket->LocalAddrInfo();
    _isUnixSocket = src_socket->IsUnixSocket();
    Configure(fd);
    _socketHandle.store(fd);
    _origSocket.store(std::move(src_socket));
    // Counted last: if a step above throws, the destructor does not run, and an earlier increment
    // would never be taken back.
    g_onlineCount.fetch_add(1);
}

QelBlockSocket::QelBlockSocket(int socketHandle, const QelNetAddress& remote_addr)
{
    if (socketHandle < 1)
        throw std::invalid_argument("socketHandle");
    int err = 0;
    if (remote_addr.Family == 0)
        QelNetAddressHelper::TryGetRemoteNetAddress(socketHandle, _remoteAddress, err);
    else
        _remoteAddress = remote_addr;
    QelNetAddressHelper::TryGetLocalNetAddress(socketHandle, _localAddress, err);
    Configure(socketHandle);
    _socketHandle.store(socketHandle);
    _isUnixSocket = _remoteAddress.Family == UnixSocketApis::Consts().AF_UNIX_;
    g_onlineCount.fetch_add(1);
}

QelBlockSocket::~QelBlockSocket() { Close(); }

// Blocking mode, no Nagle delay (fails quietly on unix sockets) and the
// default time-outs.
void QelBlockSocket::Configure(int fd)
{
    // An interrupted mode change is repeated, since on a descriptor left non-blocking Read would
    // return 0 at once instead of waiting.
    while (UnixSocketApis::SetBlock(fd, true) == -1 && QelCommon::Libc::LastErrno() == EINTR) {
    }
    UnixSocketApis::SetNoDelay(fd, true);
    UnixSocketApis::SetSendTimeout(fd, DefaultTimeoutMs);
    UnixSocketApis::SetRecvTimeout(fd, DefaultTimeoutMs);
}

int QelBlockSocket::OnlineCount() noexcept { return g_onlineCount.load(); }

int QelBlockSocket::OpenFdForSend() const
{
    const int fd = _socketHandle.load();
    if (fd == -1)
        throw QelBlockSocketIOException(kClosedForSend);
    return fd;
}

int QelBlockSocket::OpenFdForRecv() const
{
    const int fd = _socketHandle.load();
    if (fd == -1)
        throw QelBlockSocketIOException(kClosedForRecv);
    return fd;
}

void QelBlockSocket::WriteTimeout(int ms)
{
    const int fd = _socketHandle.load();
    if (fd == -1)
        throw QelBlockSocketIOException(kClosedForOption);
    if (ms < 0)
        throw std::out_of_range("WriteTimeout");
    // An unchanged value saves the system call. The field is stored only after the option was set,
    // so after a failure it still tells the earlier time-out.
    if (ms == _writeTimeout)
        return;
    if (UnixSocketApis::SetSendTimeout(fd, ms) != 0)
        ThrowWithErrno("QelNetEngine.Sockets.QelBlockSocket: setting the send time-out failed", QelCommon::Libc::LastErrno());
    _writeTimeout = ms;
}

void QelBlockSocket::ReadTimeout(int ms)
{
    const int fd = _socketHandle.load();
    if (fd == -1)
        throw QelBlockSocketIOException(kClosedForOption);
    if (ms < 0)
        throw std::out_of_range("ReadTimeout");
    if (ms == _readTimeout)
        return;
    if (UnixSocketApis::SetRecvTimeout(fd, ms) != 0)
        ThrowWithErrno("QelNetEngine.Sockets.QelBlockSocket: setting the receive time-out failed", QelCommon::Libc::LastErrno());
    _readTimeout = ms;
}

bool QelBlockSocket::Write(std::span<const uint8_t> buffer)
{
    return Write(buffer.empty() ? nullptr : buffer.data(), static_cast<int>(buffer.size()));
}

bool QelBlockSocket::Write(std::span<const uint8_t> buffer, int size) { return Write(buffer, 0, size); }

bool QelBlockSocket::Write(std::span<const uint8_t> buffer, int offset, int size)
{
    if (buffer.empty())
        return Write(nullptr, size);
    return Write(Part(buffer, offset, size).data(), size);
}

bool QelBlockSocket::Write(const void* buffer, int size)
{
    const int fd = OpenFdForSend();
    if (size < 0)
        throw std::out_of_range("size");
    if (size == 0)
        return true;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    size_t sent = 0;
    const size_t total = static_cast<size_t>(size);
    // retried allows one extra attempt per stall, and progress clears it. With the 5000 ms
    // default, a peer that reads nothing holds the call for about two time-outs, 10 s, before it
    // gives false.
    bool retried = false;
    while (sent < total) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE result instead of a SIGPIPE,
        // which by default ends the process. A partial send moves the start: with 10 bytes and 6
        // taken, the next call sends the last 4 from bytes + 6.
        const ssize_t r = ::send(fd, bytes + sent, total - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            retried = false;
            continue;
        }
        if (r == 0)
            break;
        if (errno == EINTR)
            continue;
        // The send time-out expired: one more try, then give up.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !retried) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            retried = true;
            continue;
        }
        break;
    }
    return sent == total;
}

bool QelBlockSocket::SendFile(std::span<const uint8_t> first_bytes, const std::string& filePath, size_t offset,
                              size_t size)
{
    if (first_bytes.empty())
        return SendFile(filePath, offset, size);
    return SendFile(first_bytes.data(), static_cast<int>(first_bytes.size()), filePath, offset, size);
}

bool QelBlockSocket::SendFile(const std::string& filePath, size_t offset, size_t size)
{
    const int fd = OpenFdForSend();
    QelCommon::UniqueFd file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return false;
    off_t position = static_cast<off_t>(offset);
    bool retried = false;
    while (size > 0) {
        // sendfile advances position itself and leaves the file's own offset alone, so only size
        // is counted down here. For offset 100 and size 50, a first call that sends 30 leaves
        // position 130 and size 20.
        const ssize_t r = ::sendfile(fd, file.Get(), &position, size);
        if (r > 0) {
            size -= static_cast<size_t>(r);
            retried = false;
            continue;
        }
        if (r == 0)
            return false;  // the file ended before the range
        if (errno == EINTR) {
            ::sched_yield();
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !retried) {
            ::sched_yield();
            retried = true;
            continue;
        }
        return false;
    }
    return true;
}

bool QelBlockSocket::SendFile(const void* lpBytes, int b_size, const std::string& filePath, size_t f_offset,
                              size_t f_size)
{
    // Called for its check alone: a closed socket throws before the cork option is touched.
    OpenFdForSend();
    if (b_size < 1 || !lpBytes)
        return SendFile(filePath, f_offset, f_size);
    // The cork holds back partial segments so that the head and the start of the file can share
    // packets. Cork gives false where TCP_CORK can't be set, as on a unix socket, and then there
    // is nothing to undo.
    const bool corked = Cork(true);
    if (!Write(lpBytes, b_size)) {
        // The socket stays open after a failed write, so the cork must come off here too, or later
        // small writes would be held back.
        if (corked)
            Cork(false);
        return false;
    }
    const bool sent = SendFile(filePath, f_offset, f_size);
    if (corked)
        Cork(false);
    return sent;
}

int QelBlockSocket::Read(std::span<uint8_t> buffer)
{
    return Read(buffer.empty() ? nullptr : buffer.data(), static_cast<int>(buffer.size()));
}

int QelBlockSocket::Read(std::span<uint8_t> buffer, int size) { return Read(buffer, 0, size); }

int QelBlockSocket::Read(std::span<uint8_t> buffer, int offset, int size)
{
    return Read(Part(buffer, offset, size).data(), size);
}

int QelBlockSocket::Read(void* buffer, int size)
{
    const int fd = OpenFdForRecv();
    for (;;) {
        const ssize_t r = ::recv(fd, buffer, static_cast<size_t>(size < 0 ? 0 : size), MSG_NOSIGNAL);
        if (r > 0)
            return static_cast<int>(r);
        if (r == 0)
            return -1;  // the peer closed
        if (errno == EINTR) {
            ::sched_yield();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;  // the receive time-out expired
        return -1;
    }
}

bool QelBlockSocket::Cork(bool on)
{
    if (!IsLinux())
        return false;
    const int value = on ? 1 : 0;
    return ::setsockopt(_socketHandle.load(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

void QelBlockSocket::Close()
{
    // The exchange picks a single winner among threads closing at once; the others see -1 and
    // return. It also ends the recursion when the connection's Dispose below calls back into
    // Close.
    const int fd = _socketHandle.exchange(-1);
    if (fd == -1)
        return;
    // The shutdown that follows ends the sending side for the connection's own descriptor as well,
    // so the peer sees the end of the stream even while that one is still open.
    g_onlineCount.fetch_sub(1);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);  // once: never retried on EINTR
    if (auto origin = _origSocket.exchange(nullptr))
        origin->Dispose();
}

void QelBlockSocket::Connect(int) { throw std::logic_error("QelBlockSocket.Connect: not implemented."); }

void QelBlockSocket::Connect(const std::string&, int, int)
{
    throw std::logic_error("QelBlockSocket.Connect: not implemented.");
}

}  // namespace QelNetEngine::Sockets
