// The request head the reverse proxy sends to its target: the local
// bridge's address headers, "Host" and "X-Forwarded-Host", "Origin" and
// "Referer" rewritten for the target, and the path moved from the virtual
// path to the target path.
#pragma once

#include "httpd/bridge/BridgeRequestHead.h"
#include "httpd/proxy/ReproxyTarget.h"
#include "httpd/connection/RequestData.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QelHttpd::Bridge::Reproxy {

class RequestHandler {
public:
    explicit RequestHandler(ConnectedTarget target) : target_(std::move(target)) {}

    // Changes the request's header table; remembers the client's "Host".
    std::vector<uint8_t> Build(RequestData& request, const ClientEndpoints& client, bool keepClient);

    // The request line for the target.
    std::vector<uint8_t> CreateFirstLine(const RequestData& request) const;
    void ParseHost(QelCommon::RequestHttpHeader& headers);
    void ParseReferer(QelCommon::RequestHttpHeader& headers) const;

    const std::string& OriginalHost() const noexcept { return originalHost_; }
    const ConnectedTarget& Target() const noexcept { return target_; }

private:
    void ParseOrigin(QelCommon::RequestHttpHeader& headers, const ClientEndpoints& client) const;

    ConnectedTarget target_;
    std::string originalHost_;
};

}  // namespace QelHttpd::Bridge::Reproxy
