// The session-state service: set, get and remove of byte values under keys
// (see StateProtocol.h) on a unix stream socket, served by one thread of its
// own with poll. Every peer is checked when it connects; a broken frame
// closes only its own connection, and so does running out of memory while
// one request is handled. At most kMaxConnections clients are served at
// once: one beyond is accepted and closed at once, before any answer; a
// connection that sends no whole frame for the idle time is closed. An
// exception that escapes the thread is reported as terminating, which ends
// the daemon in order.
#pragma once

#include "common/SyscallPoll.h"
#include "common/UniqueFd.h"
#include "stated/ItemStore.h"
#include "stated/StateSocket.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <string>
#include <thread>

namespace QelState {

class StateConnection;

struct ServiceSettings {
    std::string socketPath;
    std::chrono::seconds itemTimeout{1200};
    // Bytes the items may take, each counting key, value and a fixed overhead.
    std::size_t storeLimit = ItemStore::kDefaultLimit;
    std::chrono::seconds idleTimeout{60};
};

class SessionStateService {
public:
    static constexpr std::size_t kMaxConnections = 256;

    explicit SessionStateService(ServiceSettings settings, ItemStore::Clock clock = &ItemStore::SteadyMs);
    ~SessionStateService();
    SessionStateService(const SessionStateService&) = delete;
    SessionStateService& operator=(const SessionStateService&) = delete;

    // Binds the socket (throws std::runtime_error when it cannot) and starts
    // the service thread.
    void Start();
    // Ends the thread, closes every connection and removes the socket file.
    void Stop();
    // The thread has been started and has not ended.
    bool Running() const noexcept { return _thread.joinable() && !_ended; }

    const ServiceSettings& Settings() const noexcept { return _settings; }

private:
    void Serve();
    void AcceptAll(std::size_t open, std::vector<QelCommon::UniqueFd>& accepted);
    // Serves one poll round; false when the thread is to end.
    bool ServeOnce(ItemStore& store, std::vector<std::unique_ptr<StateConnection>>& connections,
                   std::vector<QelCommon::SyscallPoll::Pollfd>& fds, std::vector<QelCommon::UniqueFd>& accepted,
                   int64_t& lastSweep);

    ServiceSettings _settings;
    ItemStore::Clock _clock;
    StateSocket _socket;
    QelCommon::UniqueFd _wake;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _ended{false};
};

}  // namespace QelState
