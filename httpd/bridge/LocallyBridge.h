// The relay to a local target: the site's application worker or an
// application host.
#pragma once

#include "httpd/bridge/BridgeBase.h"

#include <cstdint>
#include <memory>

namespace QelHttpd::Bridge {

class LocallyBridge final : public BridgeBase {
public:
    // uses: how often the connection served before (it is never reused).
    LocallyBridge(std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream, int32_t uses);

    int32_t UseCount() const noexcept { return uses_; }

protected:
    std::vector<uint8_t> RequestPreprocess(RequestData& request, const ClientEndpoints& client,
                                           bool keepClient) override;

private:
    int32_t uses_;
};

}  // namespace QelHttpd::Bridge
