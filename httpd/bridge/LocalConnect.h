// The local bridge's connections: an application host on 127.0.0.1 ports
// tried round robin, or a unix socket whose listener must run as this
// server's account, root, or an account the site names. Tcp and Unix
// block: call them on a thread that may wait (the general pool). TcpAsync
// and UnixAsync never block the caller, so an event loop may call them.
#pragma once

#include "common/Completion.h"
#include "httpd/bridge/UpstreamFailure.h"
#include "net/QelSocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace QelHttpd {

// The bridge could not reach its local worker.
class BridgeConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace QelHttpd

namespace QelHttpd::Bridge {

class LocalConnect {
public:
    static constexpr int kTcpConnectMsec = 10000;
    // A worker whose backlog is full must not hold the caller longer.
    static constexpr long kUnixConnectMsec = 10000;

    // Tries each port once from ports[start % n] on; throws
    // BridgeConnectError ("Connection Timeout." when the last attempt timed
    // out).
    static std::shared_ptr<QelNetEngine::Sockets::QelSocket> Tcp(const std::vector<int32_t>& ports, uint64_t start);
    // Throws BridgeConnectError when the socket cannot be reached or its
    // listener runs as an account that is not allowed (which is logged),
    // std::system_error when no socket can be made.
    // siteUser: an account name that may also serve the socket; "" for none.
    static std::shared_ptr<QelNetEngine::Sockets::QelSocket> Unix(const std::string& path,
                                                                 const std::string& siteUser);

    // The connection, or none and why (the message the blocking forms
    // throw).
    using Done = QelCommon::Completion<void(std::shared_ptr<QelNetEngine::Sockets::QelSocket>, UpstreamFailure)>;
    // As Tcp; each port's connect is awaited on the loop of its descriptor.
    // `done` runs once, inline or on that loop.
    static void TcpAsync(std::vector<int32_t> ports, uint64_t start, Done done);
    // As Unix. A listener that takes the connection at once is connected
    // here; one whose backlog is full (or any other failure) is tried again
    // with the blocking form on the general pool, which waits up to its
    // bound and gives the error.
    static void UnixAsync(std::string path, std::string siteUser, Done done);

    // The uid of the process on the other end of a unix socket.
    static std::optional<uid_t> PeerUid(int fd);
    // This server's account or root, or siteUser's account.
    static bool PeerAllowed(uid_t peer, const std::string& siteUser);
};

}  // namespace QelHttpd::Bridge
