// The relay to a reverse-proxy target: the target's request head, and the
// Location of its redirects rewritten on the way back.
#pragma once

#include "httpd/bridge/BridgeBase.h"
#include "httpd/proxy/ReproxyRequestHandler.h"
#include "httpd/proxy/ResponseHandler.h"

#include <memory>
#include <optional>
#include <string>

namespace QelHttpd::Bridge {

class ReproxyBridge final : public BridgeBase {
public:
    ReproxyBridge(std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream, const ConnectedTarget& target);

protected:
    std::vector<uint8_t> RequestPreprocess(RequestData& request, const ClientEndpoints& client,
                                           bool keepClient) override;
    bool ResponsePreprocess(std::span<uint8_t> buffer, size_t& length) override;
    // The target as the rule names it: its host and port.
    std::string TargetName() const override;

private:
    Reproxy::RequestHandler request_;
    std::optional<ResponseHandler> response_;
};

}  // namespace QelHttpd::Bridge
