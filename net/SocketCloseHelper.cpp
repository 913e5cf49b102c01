#include "net/SocketCloseHelper.h"

#include "common/Libc.h"
#include "common/UnixSocketApis.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"
#include "net/EngineBinding.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"
#include "net/QelEpollApi.h"
#include "net/QelSocketConnCounter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>
#include <vector>

namespace QelNetEngine::Sockets {

namespace {

using QelCommon::Libc;

constexpr int kIdleWaitMsec = 2000;

class Closers {
public:
    Closers() : max_(SocketCloseHelper::MaxClosers(QelCommon::QelFuncs::CpuCount()))
    {
        sem_ = std::make_unique<sem_t>();
        if (Libc::Sem_Init(sem_.get(), 0, 0) != 0)
            sem_.reset();
        CreateCloser();
    }

    void Add(int fd)
    {
        const int c = count_.load();
        if (c >= max_ && BagSize() > static_cast<size_t>(10 * max_)) {
            Libc::Close(fd);  // backlog far too long: close here, once (never blocks: no linger)
            return;
        }
        // A descriptor in the bag is still open: it counts against the
        // connection cap until a closer has closed it, or a slow closer
        // would let accept run out of descriptors below the cap.
        QelSocketConnCounter::AddHeld();
        try {
            std::lock_guard lock(bagLock_);
            bag_.push_back(fd);
        } catch (...) {
            QelSocketConnCounter::DelHeld();
            throw;
        }
        ReleaseSemaphore();
        if (c <= max_ && idle_.load() == 0 && (BagSize() >= static_cast<size_t>(5 * c) || c == 0))
            CreateCloser();
    }

    size_t BagSize()
    {
        std::lock_guard lock(bagLock_);
        return bag_.size();
    }

    int Count() const noexcept { return count_.load(); }

private:
    bool Take(int& fd)
    {
        std::lock_guard lock(bagLock_);
        if (bag_.empty())
            return false;
        fd = bag_.back();
        bag_.pop_back();
        return true;
    }

    void ReleaseSemaphore()
    {
        if (!sem_ || idle_.load() == 0)
            return;
        int value = 0;
        if (Libc::Sem_GetValue(sem_.get(), value) == 0 && value > 0)
            return;
        Libc::Sem_Post(sem_.get());
    }

    void CreateCloser()
    {
        int expected = 0;
        if (!creating_.compare_exchange_strong(expected, 1))
            return;
        count_.fetch_add(1);
        try {
            std::thread([this] { QelCommon::UnhandledException::Guard([this] { DoClose(); }); }).detach();
        } catch (const std::system_error& e) {
            count_.fetch_sub(1);
            NetCore::WriteLog(std::string("* ERROR: SocketCloseHelper: cannot start a closer: ") + e.what());
        }
        creating_ = 0;
    }

    void DoClose()
    {
        for (;;) {
            int fd = -1;
            while (Take(fd)) {
                Libc::Close(fd);  // once: after EINTR the descriptor is gone already
                QelSocketConnCounter::DelHeld();
            }
            if (!sem_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            idle_.fetch_add(1);
            if (BagSize() > 0) {  // queued before this closer counted itself idle
                idle_.fetch_sub(1);
                continue;
            }
            int rc;
            for (;;) {
                rc = Libc::Sem_TimedWait(sem_.get(), kIdleWaitMsec);
                if (rc == 0 || Libc::LastErrno() != EINTR)
                    break;
                Libc::Sched_Yield();
            }
            idle_.fetch_sub(1);
            if (rc == 0 || BagSize() > 0)
                continue;
            // Idle: leave unless this is the last closer.
            int c = count_.load();
            while (c > 1 && !count_.compare_exchange_weak(c, c - 1)) {
            }
            if (c > 1)
                return;
        }
    }

    const int max_;
    std::mutex bagLock_;
    std::vector<int> bag_;
    std::atomic<int> count_{0};
    std::atomic<int> idle_{0};
    std::atomic<int> creating_{0};
    std::unique_ptr<sem_t> sem_;
};

// Never destroyed: closer threads run until the process ends.
Closers& Instance()
{
    static Closers* const closers = std::make_unique<Closers>().release();
    return *closers;
}

// Ends the descriptor's waits (with TimeOut) before its close, and lets the
// engine forget its registration: the close ends it.
void EndWaitsBeforeClose(int sckfd) noexcept
{
    QelEpollApi::QelEpoll_Remove(sckfd, 2);
    if (const EngineFunctions* table = EngineBinding::Table(); table && table->QelEpoll_ForgetClosing)
        table->QelEpoll_ForgetClosing(sckfd);
}

}  // namespace

int SocketCloseHelper::MaxClosers(int processors) noexcept { return std::clamp((processors + 1) / 2, 1, 16); }

int SocketCloseHelper::CloserCount() noexcept { return Instance().Count(); }

int SocketCloseHelper::BagSize() noexcept { return static_cast<int>(Instance().BagSize()); }

bool SocketCloseHelper::TrySocketShutdown(int fd) noexcept
{
    for (;;) {
        if (Libc::shutdown(fd, QelCommon::SocketShutdown::Write) == 0)
            return true;
        const int error = Libc::LastErrno();
        if (error == EINTR)
            continue;
        return error == 0;
    }
}

void SocketCloseHelper::Add(int sckfd, bool isclosed, bool /*isunix*/)
{
    if (sckfd < 3)
        return;
    EndWaitsBeforeClose(sckfd);
    if (!isclosed)
        TrySocketShutdown(sckfd);
    // No close waits (no linger), so an event loop closes at once rather
    // than wake a closer for every connection it ends.
    if (EventLoops::OnLoopThread()) {
        Libc::Close(sckfd);  // once: after EINTR the descriptor is gone already
        return;
    }
    Instance().Add(sckfd);
}

int SocketCloseHelper::UnsentBytes(int fd) noexcept
{
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void SocketCloseHelper::AddAbortive(int sckfd)
{
    if (sckfd < 3)
        return;
    // Queued bytes are dropped with the reset: the caller wants them gone
    // (a cut answer) or knows the peer needs none. A graceful close would
    // send the FIN this close exists to avoid.
    if (QelCommon::UnixSocketApis::SetLinger(sckfd, true, 0) != 0) {
        Add(sckfd, false, false);
        return;
    }
    EndWaitsBeforeClose(sckfd);
    // With a zero linger the close never waits: no closer thread is needed.
    Libc::Close(sckfd);  // once: after EINTR the descriptor is gone already
}

}  // namespace QelNetEngine::Sockets
