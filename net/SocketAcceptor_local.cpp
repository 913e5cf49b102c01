/*
 * Accepts connections on a dedicated thread and passes each descriptor, with its parsed peer
 * address, to the creator's callback. StartAsyncAccept creates the eventfd and then the thread,
 * whose loop polls listener and eventfd together, accepts one connection and calls back before it
 * polls again. Close clears the continue flag, swaps the handle to 0, signals the eventfd, joins
 * or detaches the thread and then closes the listener. The loop tests the flag after the poll and
 * again after the accept, so a stop is noticed at either point.
 */
#include "net/SocketAcceptor_local.h"

#include "common/Libc.h"
#include "common/SyscallPoll.h"
#include "common/UnhandledException.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/eventfd.h>
#include <system_error>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;
using QelCommon::SyscallPoll;

// Errors of accept() that concern one pending connection, not the
// listener: the next accept may well succeed.
bool IsConnectionError(int error) noexcept
{
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

}  // namespace

SocketAcceptor_local::SocketAcceptor_local(int sockfd, bool isSsl, AcceptCallback callback,
                                           std::shared_ptr<void> state)
    : SocketAcceptorBase(sockfd), _cbAcceptFunc(callback), _state(std::move(state)), _isSslConn(isSsl)
{
    SetBlockRetry(sockfd, false);
    _haveDefer = QelCommon::UnixSocketApis::GetTcpDeferAcceptValue(sockfd) > 0;
}

SocketAcceptor_local::~SocketAcceptor_local() { Close(); }

void SocketAcceptor_local::StartAsyncAccept()
{
    if (IsAccepting())
        return;
    if (SocketHandle() < 1)
        throw std::runtime_error("QelNetEngine.SocketAcceptor.StartAsyncAccept: Socket file handle verification failed. ");
    // The exchange lets one caller through, and nothing here sets the flag back, so a listener
    // starts at most once.
    if (_started.exchange(true))
        throw std::runtime_error("AsyncAccept is runing.");
    _asyncAcceptCanContinue = true;

    _wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!_wake)
        throw std::system_error(errno, std::generic_category(), "QelNetEngine.SocketAcceptor_local: eventfd");
    auto self = std::static_pointer_cast<SocketAcceptor_local>(shared_from_this());
    // The loop works on copies of both numbers, since Close sets the stored handle to 0 while the
    // loop may still be polling.
    const int listenFd = SocketHandle();
    const int wakeFd = _wake.Get();
    std::lock_guard lock(_threadLock);
    // The thread holds the listener, so it lives until the loop has ended.
    _thread = std::thread([self, listenFd, wakeFd] {
        QelCommon::UnhandledException::Guard([&] { self->AcceptLoop(listenFd, wakeFd); });
    });
    _IsAccepting = true;
}

void SocketAcceptor_local::AcceptLoop(int listenFd, int wakeFd)
{
    _IsAccepting = true;
    std::array<SyscallPoll::Pollfd, 2> fds{};
    while (_asyncAcceptCanContinue && SocketHandle() >= 1) {
        fds[0] = {listenFd, POLLIN, 0};
        fds[1] = {wakeFd, POLLIN, 0};
        if (SyscallPoll::Poll(fds, -1) == -1) {
            if (Libc::LastErrno() == EINTR)
                continue;
            NetCore::WriteLog("* ERROR: SocketAcceptor_local: poll failed, errno=" + std::to_string(Libc::LastErrno()));
            break;
        }
        // The stop is tested before the listener, so a connection still pending is not accepted
        // once Close has signalled.
        if (fds[1].revents != 0 || !_asyncAcceptCanContinue)
            break;
        if (fds[0].revents == 0)
            continue;

        uint8_t address[112] = {};
        int length = sizeof address;
        const int conn = Libc::Accept(listenFd, reinterpret_cast<sockaddr*>(address), length);
        // Close may come between the poll and the accept; a connection taken then is closed here,
        // because no callback will receive it.
        if (!_asyncAcceptCanContinue || SocketHandle() == 0) {
            if (conn >= 0)
                Libc::Close(conn);
            break;
        }
        if (conn == -1) {
            const int error = Libc::LastErrno();
            // EAGAIN arises, for one, when an acceptor on a duplicate took the connection after
            // this poll had reported it.
            if (error == EINTR || error == EAGAIN || IsConnectionError(error))
                continue;
            if (error == EMFILE || error == ENFILE) {
                // The pending connection keeps the listener readable, so polling it again at once
                // would spin; this waits on the eventfd alone.
                if (WaitForStop(wakeFd, kOutOfDescriptorsPauseMsec))
                    break;
                continue;
            }
            NetCore::WriteLog("* ERROR: SocketAcceptor_local: accept failed, errno=" + std::to_string(error));
            break;
        }
        AcceptContent content{conn, QelCommon::QelNetAddressHelper::ParseAddressInfo(
                                        std::span<const uint8_t>(address, static_cast<size_t>(length > 0 ? length : 0)))};
        QelCommon::UnhandledException::Guard([&] { CallbackCaller(content); });
    }
    _IsAccepting = false;
}

bool SocketAcceptor_local::WaitForStop(int wakeFd, int msec) const
{
    SyscallPoll::Pollfd entry{wakeFd, POLLIN, 0};
    SyscallPoll::Poll(std::span(&entry, 1), msec);
    return entry.revents != 0 || !_asyncAcceptCanContinue;
}

void SocketAcceptor_local::CallbackCaller(const AcceptContent& content) const
{
    _cbAcceptFunc(content.Sock, content.Addr, _isSslConn, _state);
}

void SocketAcceptor_local::Close()
{
    _asyncAcceptCanContinue = false;
    // One caller gets the descriptor; a later Close, such as the destructor's, gets 0 and closes
    // nothing.
    const int handle = _SocketHandle.exchange(0);
    _IsAccepting = false;
    if (_wake) {
        // The loop never reads the eventfd, so the signal stays up for whichever wait comes next.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = Libc::Write(_wake.Get(), &one, sizeof one);
    }
    {
        std::lock_guard lock(_threadLock);
        if (_thread.joinable()) {
            // A thread cannot join itself. This happens when the callback calls Close, or when the
            // thread drops the last reference and so runs the destructor.
            if (_thread.get_id() == std::this_thread::get_id())
                _thread.detach();  // the loop ends once this callback returns
            else
                _thread.join();
        }
    }
    if (handle > 2)
        Libc::Close(handle);  // once: never retried on EINTR
}

}  // namespace QelNetEngine
