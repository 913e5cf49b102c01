// The connection from a site to its application worker or application
// host: picks an upstream connection (unix socket, or 127.0.0.1 ports
// round robin) and starts a bridge that relays one request over it.
#pragma once

#include "common/Completion.h"
#include "httpd/bridge/UpstreamFailure.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QelNetEngine::Sockets {
class QelSocket;
}

namespace QelHttpd {

class RequestContext;

class LocallyBridgeEngine {
public:
    static constexpr size_t kMaxIdle = 100;
    static constexpr int32_t kMaxUses = 100;
    static constexpr int64_t kIdleMsec = 10000;

    // The bridge of a site: no path and no ports reach the site's own
    // application worker socket; otherwise the application host at the
    // unix path or the local ports. siteUser: an account that may also
    // serve the unix socket ("" for none).
    static std::shared_ptr<LocallyBridgeEngine> Create(const std::string& siteName,
                                                      const std::optional<std::string>& unixPath,
                                                      const std::vector<int32_t>& ports,
                                                      const std::string& siteUser = {});

    LocallyBridgeEngine(std::string siteName, std::optional<std::string> unixPath, std::vector<int32_t> ports,
                       std::string siteUser = {});

    // The worker could not be reached: why. The context is still the
    // caller's: the callback answers the client.
    using SwapFailed = QelCommon::Completion<void(Bridge::UpstreamFailure)>;
    // Connects and hands the request over; the bridge then owns the
    // context. Never blocks: the connect is awaited on an event loop (a
    // full unix backlog on the general pool), and the relay starts where
    // it ended. `failed` runs instead when the worker cannot be reached.
    void Swap(const std::shared_ptr<RequestContext>& context, SwapFailed failed);

    // Offers an upstream connection for another request: kept for 10 s
    // unless it is closed, 100 wait already, or it served 100 requests.
    void SocketReuse(std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket, int32_t uses);
    size_t IdleCount();

    const std::string& SiteName() const { return _siteName; }
    bool IsAppHost() const { return _unixPath.has_value() || !_ports.empty(); }
    bool IsUnixMode() const { return _ports.empty() || (_unixPath && !_unixPath->empty()); }
    // The unix socket in unix mode.
    const std::string& SocketPath() const { return _socketPath; }

private:
    struct Idle {
        std::shared_ptr<QelNetEngine::Sockets::QelSocket> Socket;
        int64_t DeadlineMsec;
        int32_t Uses;
    };
    // A queued connection still good for a request, or none.
    std::optional<Idle> TakeIdle();

    std::string _siteName;
    std::optional<std::string> _unixPath;
    std::vector<int32_t> _ports;
    std::string _siteUser;
    std::string _socketPath;
    std::mutex _idleLock;
    std::deque<Idle> _idle;
};

}  // namespace QelHttpd
