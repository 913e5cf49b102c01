#include "stated/SessionStateService.h"

#include "common/DaemonWatch.h"
#include "common/Libc.h"
#include "common/SyscallPoll.h"
#include "common/UnhandledException.h"
#include "stated/StateConnection.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <vector>

namespace QelState {

using QelCommon::Libc;
using QelCommon::SyscallPoll;
using QelCommon::UniqueFd;

namespace {

// Expired items are swept at least this often, also on a quiet socket.
constexpr int kSweepMs = 1000;

}  // namespace

SessionStateService::SessionStateService(ServiceSettings settings, ItemStore::Clock clock)
    : _settings(std::move(settings)), _clock(std::move(clock))
{
}

SessionStateService::~SessionStateService() { Stop(); }

void SessionStateService::Start()
{
    if (_thread.joinable())
        return;
    _socket = StateSocket::Listen(_settings.socketPath);
    _wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!_wake) {
        const int err = errno;
        _socket.Close();
        throw std::runtime_error(std::string("Session-state service: cannot create its wake-up event (") +
                                 std::strerror(err) + ")");
    }
    _stop = false;
    _ended = false;
    // The service thread never takes a stop signal: they are the main
    // thread's, and a default action there would skip the orderly stop.
    const QelCommon::StopSignalsBlocked blocked;
    _thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "QelStatedSvc");
        try {
            Serve();
        } catch (...) {
            QelCommon::UnhandledException::Report(std::current_exception(), true);
        }
        _ended = true;
    });
}

void SessionStateService::Stop()
{
    _stop = true;
    if (_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(_wake.Get(), &one, sizeof one);
        _thread.join();
    }
    _wake.Reset();
    _socket.Close();
}

void SessionStateService::AcceptAll(std::size_t open, std::vector<UniqueFd>& accepted)
{
    for (;;) {
        int len = 0;
        UniqueFd fd(Libc::Accept4(_socket.Fd(), nullptr, len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            const int err = Libc::LastErrno();
            if (err == EINTR || err == ECONNABORTED)
                continue;
            // EAGAIN: all taken. Out of descriptors or memory: the waiting
            // peers stay queued until a connection closes.
            return;
        }
        if (open + accepted.size() >= kMaxConnections || !PeerAllowed(fd.Get()))
            continue;  // closed at once
        accepted.push_back(std::move(fd));
    }
}

void SessionStateService::Serve()
{
    ItemStore store(_settings.itemTimeout, _clock);
    std::vector<std::unique_ptr<StateConnection>> connections;
    std::vector<SyscallPoll::Pollfd> fds;
    std::vector<UniqueFd> accepted;
    int64_t lastSweep = _clock();

    while (!_stop) {
        fds.clear();
        fds.push_back({_wake.Get(), POLLIN, 0});
        fds.push_back({_socket.Fd(), POLLIN, 0});
        for (const auto& c : connections)
            fds.push_back({c->Fd(), c->Events(), 0});
        const int ready = SyscallPoll::Poll(fds, kSweepMs);
        if (ready < 0 && Libc::LastErrno() != EINTR)
            throw std::runtime_error(std::string("Session-state service: poll failed (") +
                                     std::strerror(Libc::LastErrno()) + ")");
        if (_stop)
            break;

        const int64_t now = _clock();
        if (now - lastSweep >= kSweepMs) {
            store.Sweep();
            lastSweep = now;
        }
        if (ready <= 0)
            continue;

        // fds[2 + i] belongs to connections[i] as they stood before poll.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const short revents = fds[2 + i].revents;
            if (revents == 0 || connections[i]->OnEvents(revents, store))
                connections[kept++] = std::move(connections[i]);
        }
        connections.resize(kept);

        if (fds[1].revents & POLLIN) {
            AcceptAll(connections.size(), accepted);
            for (auto& fd : accepted)
                connections.push_back(std::make_unique<StateConnection>(std::move(fd)));
            accepted.clear();
        }
    }
}

}  // namespace QelState
