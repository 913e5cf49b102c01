// The connection intake of the main server: the accept callback of every
// listener. It prepares the descriptor, runs the TLS hand-shake for HTTPS,
// wraps the connection in a QelSocket, applies the connection cap and the
// per-address limit and starts reading requests.
#pragma once

#include "common/QelNetAddress.h"
#include "net/QelSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace QelHttpd {

class HttpdAcceptor {
public:
    // Set by the stop once the listeners are closed.
    static inline std::atomic<bool> Closed{false};
    // Live connections allowed per client address; 0 = no limit. Set from
    // the main configuration.
    static inline std::atomic<int32_t> MaxConnPerIp{0};

    // The steps of the intake where a failure changes who closes the
    // descriptor: the TLS start (the acceptor's), wrapping it in a
    // connection (still the intake's), handing the connection over to its
    // requests (the connection's).
    enum class IntakeStep { Handshake, Wrap, HandOver };
    using FaultHook = void (*)(IntakeStep);
    // For tests: called at each step, and may throw there as a failed
    // allocation would. Null (the default) for none.
    static void SetFaultHook(FaultHook hook) noexcept;

    // The accept callback of every listener (on the connection's loop when
    // the engine runs loops, else on a general-pool thread); it owns fd.
    static void OnAcceptEvent(int fd, bool isHttps, const QelCommon::QelNetAddress& remote);
    static void SSLHandshake(int fd, const QelCommon::QelNetAddress& remote);
    static void NewRequest(const std::shared_ptr<QelNetEngine::Sockets::QelSocket>& socket);
};

}  // namespace QelHttpd
