/*
 * Accepts connections from a listening descriptor and hands each one to a callback.
 * StartAsyncAccept enters the listener in a process-wide table and adds its descriptor to the
 * engine, whose events find the listener there and run OnAccept. Each accepted connection then
 * moves to its event loop or to the thread pool, where the callback runs. Running out of
 * descriptors pauses accepting for a while. A listener's _lock keeps accepting, pausing and
 * closing apart, and is taken before the table's lock, never after it.
 */
#include "net/SocketAcceptor_epoll.h"

#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "net/EventLoops.h"
#include "net/QelEpollApi.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;

// Listeners by listening descriptor, each held while it is registered.
struct AcceptTable {
    std::mutex lock;
    // The reference held here keeps a started listener alive after its owner lets go, so it goes
    // on accepting until Close removes the entry.
    std::unordered_map<int, std::shared_ptr<SocketAcceptor_epoll>> byFd;
};

// Never destroyed: engine workers may still look up while the process ends.
AcceptTable& Table()
{
    static AcceptTable* const table = std::make_unique<AcceptTable>().release();
    return *table;
}

void OnAcceptEvent(int listenFd, int event)
{
    std::shared_ptr<SocketAcceptor_epoll> listener;
    {
        std::lock_guard lock(Table().lock);
        auto it = Table().byFd.find(listenFd);
        if (it == Table().byFd.end())
            return;
        // The copy keeps the listener alive while OnAccept runs outside the table lock, even if
        // Close removes the entry meanwhile.
        listener = it->second;
    }
    listener->OnAccept(listenFd, static_cast<QEL_ACCEPT_EVENTS>(event));
}

void AcceptInitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { QelAcceptApi::Qel_Accept_Init(); });
}

std::string WithErrno(const char* text, int error)
{
    std::string s(text);
    const auto at = s.find("{0}");
    if (at != std::string::npos)
        s.replace(at, 3, std::to_string(error));
    return s;
}

void DropConnection(int fd) noexcept
{
    Libc::shutdown(fd, QelCommon::SocketShutdown::Both);
    Libc::Close(fd);
}

}  // namespace

SocketAcceptor_epoll::SocketAcceptor_epoll(int sockfd, bool isSsl, AcceptCallback callback)
    : SocketAcceptorBase(sockfd), _cbAcceptFunc(callback), _isSslConn(isSsl)
{
    AcceptInitOnce();
    // The accept loop runs until the queue is empty, and a blocking descriptor would then hold up
    // the engine's worker.
    SetBlockRetry(sockfd, false);
    _haveDefer = QelCommon::UnixSocketApis::GetTcpDeferAcceptValue(sockfd) > 0;
}

SocketAcceptor_epoll::~SocketAcceptor_epoll() { Close(); }

void SocketAcceptor_epoll::StartAsyncAccept()
{
    if (SocketHandle() <= 0)
        throw std::runtime_error("QelNetEngine.SocketAcceptor.StartAsyncAccept: Socket file handle verification failed. ");
    if (_started.exchange(true))
        throw std::runtime_error("AsyncAccept is runing.");
    _asyncAcceptCanContinue = true;

    auto self = std::static_pointer_cast<SocketAcceptor_epoll>(shared_from_this());
    std::lock_guard lock(_lock);
    // Read again under the lock, because Close may have taken the descriptor since the first
    // check.
    const int handle = SocketHandle();
    if (handle <= 0)
        throw std::runtime_error("QelNetEngine.SocketAcceptor.StartAsyncAccept: Socket file handle verification failed. ");
    bool inserted = false;
    {
        std::lock_guard tableLock(Table().lock);
        // The entry goes in before the engine knows the descriptor, since an event may arrive
        // before Qel_Accept_Add returns and OnAcceptEvent ignores descriptors it cannot find. A
        // descriptor already in the table is reported as EEXIST.
        inserted = Table().byFd.emplace(handle, self).second;
    }
    int error = EEXIST;
    if (inserted) {
        if (QelAcceptApi::Qel_Accept_Add(handle, &OnAcceptEvent) == 0) {
            _IsAccepting = true;
            return;
        }
        error = Libc::LastErrno();
        std::lock_guard tableLock(Table().lock);
        Table().byFd.erase(handle);
    }
    throw std::runtime_error(WithErrno("QelNetEngine.SocketAcceptor.StartAsyncAccept() call Qel_Accept_Add. errno={0}", error));
}

void SocketAcceptor_epoll::Close()
{
    _asyncAcceptCanContinue = false;
    // The exchange lets one caller do the closing; later calls get 0 and return. It comes before
    // the lock, so an accept in progress can notice the close.
    const int handle = _SocketHandle.exchange(0);
    _IsAccepting = false;
    if (handle < 3)
        return;
    // This may be the last reference, and letting go of it earlier would destroy the listener
    // while its own _lock is held.
    std::shared_ptr<SocketAcceptor_epoll> entry;  // released after both locks
    std::lock_guard lock(_lock);
    {
        std::lock_guard tableLock(Table().lock);
        auto it = Table().byFd.find(handle);
        if (it != Table().byFd.end() && it->second.get() == this) {
            entry = std::move(it->second);
            Table().byFd.erase(it);
        }
    }
    // Removed from the engine before it is closed, because the number can be given to a new
    // descriptor as soon as it is free.
    QelAcceptApi::Qel_Accept_Remove(handle);
    Libc::Close(handle);  // once: never retried on EINTR
    // Set again because a start or an event that was under way may have set it to true after the
    // first store.
    _IsAccepting = false;
}

void SocketAcceptor_epoll::OnAccept(int fd, QEL_ACCEPT_EVENTS evt)
{
    if (!_asyncAcceptCanContinue || SocketHandle() == 0)
        return;
    if (evt != QEL_ACCEPT_EVENT_CONN) {
        _IsAccepting = false;  // the pump has already dropped this listener
        return;
    }
    _IsAccepting = true;
    auto self = std::static_pointer_cast<SocketAcceptor_epoll>(shared_from_this());
    for (int accepted = 0; accepted < kAcceptsPerEvent;) {
        AcceptContent content;
        {
            // Taken anew for each connection, so Close can get in between two accepts and the
            // hand-over runs without the lock.
            std::lock_guard lock(_lock);
            const int handle = SocketHandle();
            if (handle == 0 || handle != fd || _paused)
                return;
            uint8_t address[112] = {};
            int length = sizeof address;
            const int conn = Libc::Accept4(handle, reinterpret_cast<sockaddr*>(address), length,
                                           SOCK_NONBLOCK);
            if (conn == -1) {
                const int error = Libc::LastErrno();
                // An interrupted accept does not count towards kAcceptsPerEvent; the next round
                // checks the listener's state again.
                if (error == EINTR)
                    continue;
                if (error == EMFILE || error == ENFILE)
                    PauseLocked(handle);
                return;  // EAGAIN: the queue is empty
            }
            // Close may have swapped the handle during the accept and now be waiting for _lock, so
            // the new connection is dropped.
            if (SocketHandle() == 0) {
                DropConnection(conn);
                return;
            }
            content.Sock = conn;
            content.Addr = QelCommon::QelNetAddressHelper::ParseAddressInfo(
                std::span<const uint8_t>(address, static_cast<size_t>(length > 0 ? length : 0)));
        }
        ++accepted;
        bool handedOver = false;
        // Queueing may throw; handedOver then stays false and the descriptor is closed below
        // instead of leaking.
        try {
            // Inline mode: a connection starts on the loop that owns it. A
            // TLS one only registers its first wait there (its hand-shake
            // steps run in lanes), so a burst of them grows no pool.
            if (EventLoops::Enabled()) {
                EventLoops::RunOnLoop(content.Sock, [self, content] { self->CallbackCaller(content); });
                handedOver = true;
            } else {
                handedOver = QelCommon::ThreadPool::TryQueue([self, content] { self->CallbackCaller(content); });
            }
        } catch (...) {
        }
        if (!handedOver) {
            NetCore::WriteLog("* ERROR: SocketAcceptor_epoll: the thread pool refused a connection, fd=" +
                              std::to_string(content.Sock));
            DropConnection(content.Sock);
        }
    }
}

void SocketAcceptor_epoll::CallbackCaller(const AcceptContent& content) const
{
    _cbAcceptFunc(content.Sock, _isSslConn, content.Addr);
}

// The caller holds _lock. The table entry and the listening descriptor stay, so resuming only has
// to add the descriptor to the engine again.
void SocketAcceptor_epoll::PauseLocked(int handle)
{
    _paused = true;
    _IsAccepting = false;
    QelAcceptApi::Qel_Accept_Remove(handle);
    NetCore::WriteLog("* WARN: SocketAcceptor_epoll: out of descriptors, accepting paused, fd=" +
                      std::to_string(handle));
    auto self = std::static_pointer_cast<SocketAcceptor_epoll>(shared_from_this());
    // The wait runs on a general-pool thread, never on the engine worker.
    QelCommon::ThreadPool::Post([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kOutOfDescriptorsPauseMsec));
        self->ResumeAfterPause();
    });
}

void SocketAcceptor_epoll::ResumeAfterPause()
{
    std::lock_guard lock(_lock);
    const int handle = SocketHandle();
    // Close may have run during the sleep; the handle is then 0 and must not be registered again.
    if (!_paused || handle == 0 || !_asyncAcceptCanContinue)
        return;
    _paused = false;
    if (QelAcceptApi::Qel_Accept_Add(handle, &OnAcceptEvent) == 0) {
        _IsAccepting = true;
        return;
    }
    NetCore::WriteLog(WithErrno("* ERROR: SocketAcceptor_epoll: cannot resume accepting, errno={0}",
                                Libc::LastErrno()));
}

}  // namespace QelNetEngine
