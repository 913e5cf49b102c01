// The request head the local bridge sends to an application worker or an
// application host: the request line and headers as received, plus the
// client's address, scheme and the local address.
#pragma once

#include "httpd/bridge/BridgeRequestHead.h"
#include "httpd/connection/RequestData.h"

#include <cstdint>
#include <vector>

namespace QelHttpd::Bridge::Locally {

class RequestHandler {
public:
    // Changes the request's header table. keepClient: the client connection
    // may be kept after this request.
    static std::vector<uint8_t> Build(RequestData& request, const ClientEndpoints& client, bool keepClient);
};

}  // namespace QelHttpd::Bridge::Locally
