// Chooses a target of a reverse-proxy rule and connects to it, over TLS for
// an https target. Connecting blocks: call it on a thread that may wait
// (the general pool), never on an event-loop thread.
#pragma once

#include "httpd/core/ReproxyFuncs.h"
#include "httpd/upstream/ReproxyTarget.h"
#include "net/QelSocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace QelHttpd::Bridge {

// No target of the rule could be reached.
class ReproxyConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReproxyConnector {
public:
    static constexpr int kFixedConnectMsec = 5000;
    static constexpr int kRotationConnectMsec = 2000;
    static constexpr uint32_t kHandshakeStepMsec = 3000;

    // clientIpv4: the client's IPv4 value in network order, 0 when the
    // client is not IPv4.
    ReproxyConnector(std::shared_ptr<const ReproxyRule> rule, std::optional<std::string> key,
                     std::string requestHost, uint32_t clientIpv4);

    // The target index for this request, or -1 for any.
    int32_t GetIndex() const;
    // Throws ReproxyConnectError.
    std::shared_ptr<QelNetEngine::Sockets::QelSocket> ConnectionToServer();

    // Valid after a connection was made.
    const ConnectedTarget& Target() const noexcept { return target_; }

    // The index of a rule with `targets` targets: mode 2 with a key, mode
    // 1 with a client address, or -1.
    static int32_t GetIndex(int32_t indexMode, const std::optional<std::string>& key, uint32_t clientIpv4,
                            size_t targets);

private:
    // A connected descriptor, or -1; error: why not.
    int TryConnect(size_t index, int timeoutMsec, std::string& error);

    std::shared_ptr<const ReproxyRule> rule_;
    std::optional<std::string> key_;
    std::string requestHost_;
    uint32_t clientIpv4_;
    ConnectedTarget target_;
};

}  // namespace QelHttpd::Bridge
