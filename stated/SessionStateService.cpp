#include "stated/SessionStateService.h"

#include "common/DaemonWatch.h"
#include "common/Libc.h"
#include "common/SyscallPoll.h"
#include "common/UnhandledException.h"
#include "stated/StateConnection.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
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
    ItemStore store(_settings.itemTimeout, _clock, _settings.storeLimit);
    std::vector<std::unique_ptr<StateConnection>> connections;
    std::vector<SyscallPoll::Pollfd> fds;
    std::vector<UniqueFd> accepted;
    // Room for the most there can be, so that a poll round allocates
    // nothing of its own.
    connections.reserve(kMaxConnections);
    fds.reserve(kMaxConnections + 2);
    accepted.reserve(kMaxConnections);
    int64_t lastSweep = _clock();
    while (ServeOnce(store, connections, fds, accepted, lastSweep)) {
    }
}

bool SessionStateService::ServeOnce(ItemStore& store, std::vector<std::unique_ptr<StateConnection>>& connections,
                                    std::vector<SyscallPoll::Pollfd>& fds, std::vector<UniqueFd>& accepted,
                                    int64_t& lastSweep)
{
    const int64_t idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(_settings.idleTimeout).count();
    fds.clear();
    fds.push_back({_wake.Get(), POLLIN, 0});
    fds.push_back({_socket.Fd(), POLLIN, 0});
    for (const auto& c : connections)
        fds.push_back({c->Fd(), c->Events(), 0});
    const int ready = SyscallPoll::Poll(fds, std::min<int64_t>(kSweepMs, idleMs));
    if (ready < 0 && Libc::LastErrno() != EINTR)
        throw std::runtime_error(std::string("Session-state service: poll failed (") +
                                 std::strerror(Libc::LastErrno()) + ")");
    if (_stop)
        return false;

    const int64_t now = _clock();
    if (now - lastSweep >= kSweepMs) {
        store.Sweep();
        lastSweep = now;
    }

    // fds[2 + i] belongs to connections[i] as they stood before poll.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const short revents = ready > 0 ? fds[2 + i].revents : 0;
        bool keep = true;
        if (revents != 0) {
            // Memory that runs out while one request is handled costs only
            // that connection.
            try {
                keep = connections[i]->OnEvents(revents, store, now);
            } catch (const std::bad_alloc&) {
                keep = false;
            }
        }
        if (keep && connections[i]->IdleFor(idleMs, now))
            keep = false;
        if (keep)
            connections[kept++] = std::move(connections[i]);
    }
    connections.resize(kept);

    if (ready > 0 && (fds[1].revents & POLLIN)) {
        AcceptAll(connections.size(), accepted);
        for (auto& fd : accepted) {
            try {
                connections.push_back(std::make_unique<StateConnection>(std::move(fd), now));
            } catch (const std::bad_alloc&) {
                // Closed by its owner below; the peer sees the end at once.
            }
        }
        accepted.clear();
    }
    return true;
}

}  // namespace QelState
