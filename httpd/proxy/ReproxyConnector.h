// Chooses a target of a reverse-proxy rule and connects to it, over TLS for
// an https target. Nothing of it blocks the caller: the connect is awaited
// on the event loop of the new descriptor; a name look-up (when the name
// cache has no answer) and the TLS hand-shake run on the general pool.
#pragma once

#include "common/Completion.h"
#include "common/UniqueFd.h"
#include "httpd/bridge/UpstreamFailure.h"

#include "httpd/proxy/ReproxyFuncs.h"
#include "httpd/proxy/ReproxyTarget.h"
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

class ReproxyConnector : public std::enable_shared_from_this<ReproxyConnector> {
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
    // The connection, or none and why (the messages of the connect errors).
    using Done = QelCommon::Completion<void(std::shared_ptr<QelNetEngine::Sockets::QelSocket>, UpstreamFailure)>;
    // Connects to a target; `done` runs once, inline, on the loop where
    // the connect ended or on the pool thread of a look-up or hand-shake.
    // Hold the connector in a shared_ptr.
    void ConnectionToServer(Done done);

    // Valid after a connection was made.
    const ConnectedTarget& Target() const noexcept { return target_; }

    // The index of a rule with `targets` targets: mode 2 with a key, mode
    // 1 with a client address, or -1.
    static int32_t GetIndex(int32_t indexMode, const std::optional<std::string>& key, uint32_t clientIpv4,
                            size_t targets);

private:
    // One attempt after another until one connects or none is left.
    void NextAttempt();
    // The attempt's target at its address; false when it has none.
    bool Resolve(size_t index, QelCommon::QelNetAddress& address, bool mayLookUp);
    void Connect(size_t index, const QelCommon::QelNetAddress& address);
    void Connected(size_t index, QelCommon::UniqueFd fd);
    // The attempt failed: the next one, or the end for a fixed target.
    void Failed(std::string error);
    void End(std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket, UpstreamFailure error);
    int TimeoutMsec() const noexcept { return fixed_ ? kFixedConnectMsec : kRotationConnectMsec; }

    std::shared_ptr<const ReproxyRule> rule_;
    std::optional<std::string> key_;
    std::string requestHost_;
    uint32_t clientIpv4_;
    ConnectedTarget target_;

    // The connect under way:
    Done done_;
    bool fixed_ = false;
    size_t fixedIndex_ = 0;
    size_t start_ = 0;
    size_t attempts_ = 0;
    size_t attempt_ = 0;
    std::string lastError_;
    std::string attemptAddress_;
    uint32_t targetAddress_ = 0;  // network order
};

}  // namespace QelHttpd::Bridge
