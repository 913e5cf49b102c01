#include "httpd/bridge/LocallyRequestHandler.h"

namespace QelHttpd::Bridge::Locally {

std::vector<uint8_t> RequestHandler::Build(RequestData& request, const ClientEndpoints& client,
                                           bool keepClient)
{
    BridgeRequestHead::DropHopByHop(request);
    BridgeRequestHead::AddAddressHeaders(request.Headers, client);
    // An upgrade keeps the client's Origin and Host: the application checks
    // a cross-site WebSocket against them.
    if (!request.Upgrade && !keepClient)
        request.Headers.SetItem("Connection", "close");
    return BridgeRequestHead::Join(BridgeRequestHead::RequestLine(request, BridgeRequestHead::JoinRoom(request.Headers)),
                                   request.Headers);
}

}  // namespace QelHttpd::Bridge::Locally
