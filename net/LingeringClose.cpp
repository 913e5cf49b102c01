#include "net/LingeringClose.h"

#include "common/Libc.h"
#include "net/NetCore.h"
#include "net/QelEpollApi.h"
#include "net/QelSocketConnCounter.h"
#include "net/SocketCloseHelper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sys/socket.h>

namespace QelNetEngine::Sockets {

namespace {

std::atomic<int> g_count{0};

// One lingering descriptor. Whoever drops it last hands the descriptor to
// the deferred closer: the end of a wait, a wait that could not be
// registered, or an exception on the way.
class Lingerer {
public:
    Lingerer(int fd, int64_t deadlineMsec) noexcept : fd_(fd), deadline_(deadlineMsec) { g_count.fetch_add(1); }
    ~Lingerer()
    {
        // Half-closed already: no second shutdown.
        try {
            SocketCloseHelper::Add(fd_, true, false);
        } catch (...) {
            QelCommon::Libc::Close(fd_);  // the closers' queue failed: close here, it never blocks
        }
        g_count.fetch_sub(1);
    }
    Lingerer(const Lingerer&) = delete;
    Lingerer& operator=(const Lingerer&) = delete;

    int Fd() const noexcept { return fd_; }
    int64_t Deadline() const noexcept { return deadline_; }

private:
    const int fd_;
    const int64_t deadline_;
    // The descriptor still counts against the connection cap.
    HeldDescriptor held_;
};

// Reads and drops what is there. True when the peer may send more.
bool Drain(int fd)
{
    // Made on first use: a plain thread_local array would be zeroed in
    // every thread of the process at its start, not only in the closers.
    thread_local std::unique_ptr<std::array<uint8_t, 65536>> sinkOwner;
    if (!sinkOwner)
        sinkOwner = std::make_unique<std::array<uint8_t, 65536>>();
    auto& sink = *sinkOwner;
    int dropped = 0;
    while (dropped < LingeringClose::kDrainPerWake) {
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<int>(n);
            continue;
        }
        if (n == 0)
            return false;  // the peer's end of stream
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

void WaitMore(std::unique_ptr<Lingerer> lingerer)
{
    const int64_t left = lingerer->Deadline() - NetCore::Now_msecs();
    if (left <= 0)
        return;  // the window has passed
    const auto seconds = static_cast<unsigned>(std::max<int64_t>((left + 999) / 1000, 1));
    const int fd = lingerer->Fd();
    // Throws when the wait is not registered: the lingerer then ends with
    // the completion that holds it.
    NetCore::WaitCanReadAsync(fd, seconds, [lingerer = std::move(lingerer)](int, int result) mutable {
        if (result != 1 || !Drain(lingerer->Fd()))
            return;
        try {
            WaitMore(std::move(lingerer));
        } catch (...) {
        }
    });
}

}  // namespace

void LingeringClose::Start(int fd, std::chrono::milliseconds window)
{
    if (fd < 3)
        return;
    std::unique_ptr<Lingerer> lingerer;
    try {
        lingerer = std::make_unique<Lingerer>(fd, NetCore::Now_msecs() + window.count());
    } catch (...) {
        SocketCloseHelper::Add(fd, false, false);
        return;
    }
    // From here the lingerer owns fd, on every path.
    try {
        QelEpollApi::QelEpoll_Remove(fd, 2);  // pending waits end with TimeOut
        if (!SocketCloseHelper::TrySocketShutdown(fd) || !Drain(fd))
            return;  // the peer is gone or has finished already
        WaitMore(std::move(lingerer));
    } catch (...) {
    }
}

int LingeringClose::Count() noexcept { return g_count.load(); }

}  // namespace QelNetEngine::Sockets
