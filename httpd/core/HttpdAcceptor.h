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
#include <span>

namespace QelHttpd {

class HttpdAcceptor {
public:
    // Set by the stop: no new request starts and new connections close.
    static inline std::atomic<bool> Stopping{false};
    // Set by the stop once the listeners are closed.
    static inline std::atomic<bool> Closed{false};
    // Live connections allowed per client address; 0 = no limit. Set from
    // the main configuration.
    static inline std::atomic<int32_t> MaxConnPerIp{0};

    // min(open-file limit - 128, 100000), computed on first use (after the
    // start-up has raised the limit); tests may set another value.
    static int64_t ConnectionCap();
    static void SetConnectionCap(int64_t cap) noexcept;
    // The cap counts descriptors: live connections (a new one counted
    // already) and the descriptors they hold, plus `more` about to be
    // opened, exceed it. So the 503 goes out before accept or open fails.
    static bool OverCap(int more = 0) noexcept;
    // 503 with "Connection: close" and a one-line notice; also the answer
    // of a request whose file cannot be opened for want of descriptors.
    static std::span<const uint8_t> OverCapResponse();

    // The steps of the intake where a failure changes who closes the
    // descriptor: the TLS start (the acceptor's), wrapping it in a
    // connection (still the intake's), handing the connection over to its
    // requests (the connection's).
    enum class IntakeStep { Handshake, Wrap, HandOver };
    using FaultHook = void (*)(IntakeStep);
    // For tests: called at each step, and may throw there as a failed
    // allocation would. Null (the default) for none.
    static void SetFaultHook(FaultHook hook) noexcept;

    // The accept callback of every listener (on a general-pool thread); it
    // owns fd.
    static void OnAcceptEvent(int fd, bool isHttps, const QelCommon::QelNetAddress& remote);
    static void SSLHandshake(int fd, const QelCommon::QelNetAddress& remote);
    static void NewRequest(const std::shared_ptr<QelNetEngine::Sockets::QelSocket>& socket);
};

}  // namespace QelHttpd
