/*
 * Answers a connection that delivers a request head with a fixed 503 whose body is the process id,
 * then closes it. Start opens one or more listeners on duplicates of the listening descriptor; an
 * accepted connection is counted, queued to the thread pool, and read and answered there. The
 * count, time-out and reply live in a shared block that listeners and queued work hold, so it can
 * outlast the host object.
 */
#include "aspd/StandInWorkerHost.h"

#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "net/NetCore.h"
#include "net/QelBlockSocket.h"
#include "net/SocketAcceptorBase.h"

#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace QelAspd {

using QelCommon::Libc;

struct StandInWorkerHost::Shared {
    std::atomic<int> inFlight{0};
    int headTimeoutMs = kHeadTimeoutMs;
    std::string response;
};

namespace {

using Clock = std::chrono::steady_clock;

// Decrements the in-flight count when a connection is done with.
struct InFlightRelease {
    std::atomic<int>& count;
    ~InFlightRelease() { count.fetch_sub(1); }
};

// Reads until the blank line that ends the head, the buffer is full, the
// head time-out passes or the peer goes. True when there is a head to
// answer.
bool ReadHead(QelNetEngine::Sockets::QelBlockSocket& socket, int timeoutMs)
{
    std::string head(StandInWorkerHost::kHeadLimit, '\0');
    std::size_t length = 0;
    // One deadline covers the whole head, so a peer sending a byte at a time gains nothing: with
    // 5000 ms allowed and 1200 gone, the next read waits at most 3800.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (length < head.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        socket.ReadTimeout(static_cast<int>(left));
        const int n = socket.Read(head.data() + length, static_cast<int>(head.size() - length));
        if (n <= 0)
            return false;
        // The blank line may be split between two reads, so the search backs up three bytes: with
        // 100 bytes held before this read it starts at 97.
        const std::size_t from = length >= 3 ? length - 3 : 0;
        length += static_cast<std::size_t>(n);
        if (std::string_view(head.data(), length).find("\r\n\r\n", from) != std::string_view::npos)
            return true;
    }
    return true;  // a full buffer: answered all the same
}

void Serve(const std::shared_ptr<StandInWorkerHost::Shared>& shared, int fd, const QelCommon::QelNetAddress& remote)
{
    // Declared before the socket, so the count drops after the socket is destroyed, and also when
    // its constructor throws.
    InFlightRelease release{shared->inFlight};
    QelNetEngine::Sockets::QelBlockSocket socket(fd, remote);
    if (ReadHead(socket, shared->headTimeoutMs))
        socket.Write(shared->response.data(), static_cast<int>(shared->response.size()));
    socket.Close();
}

void OnAccept(int fd, const QelCommon::QelNetAddress& remote, bool, const std::shared_ptr<void>& state)
{
    auto shared = std::static_pointer_cast<StandInWorkerHost::Shared>(state);
    // Counted before queueing, so waiting connections show in InFlight and the release cannot run
    // ahead of the add.
    shared->inFlight.fetch_add(1);
    const bool queued = QelCommon::ThreadPool::TryQueue([shared, fd, remote] {
        try {
            Serve(shared, fd, remote);
        } catch (...) {
            // The socket closed itself; the count was released.
        }
    });
    // Serve will not run for this connection, so the descriptor and the count are given back here.
    if (!queued) {
        Libc::Close(fd);
        shared->inFlight.fetch_sub(1);
    }
}

}  // namespace


StandInWorkerHost::StandInWorkerHost(int headTimeoutMs) : _shared(std::make_shared<Shared>())
{
    _shared->headTimeoutMs = headTimeoutMs;
    _shared->response = Response(Libc::GetPid());
}

StandInWorkerHost::~StandInWorkerHost() { StopAccepting(); }

std::string StandInWorkerHost::Response(int pid)
{
    const std::string body = std::to_string(pid);
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void StandInWorkerHost::Init(const WorkerHostSettings& settings) { _settings = settings; }

void StandInWorkerHost::Start()
{
    std::lock_guard lock(_lock);
    // A DomainCount below 1 still gives one listener.
    for (int i = 0; i < std::max(_settings.DomainCount, 1); ++i) {
        const int fd = ::fcntl(_settings.ListenFd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            throw std::runtime_error("QelAspd.StandInWorkerHost: cannot duplicate the listening socket");
        _acceptors.push_back(QelNetEngine::NetCore::AddListener_NoEpoll(fd, false, &OnAccept, _shared));
    }
}

void StandInWorkerHost::StopAccepting()
{
    // The listeners are taken out under the lock and closed outside it; a second call, such as the
    // destructor's after Unload, finds an empty list.
    std::vector<std::shared_ptr<QelNetEngine::SocketAcceptorBase>> acceptors;
    {
        std::lock_guard lock(_lock);
        acceptors.swap(_acceptors);
    }
    for (const auto& acceptor : acceptors)
        acceptor->Close();
}

int StandInWorkerHost::InFlight() const { return _shared->inFlight.load(); }

void StandInWorkerHost::Unload() { StopAccepting(); }

}  // namespace QelAspd
