/*
 * Gives the relay in BridgeBase its request head for a local target: RequestPreprocess passes the
 * request to Locally::RequestHandler, which changes its headers in place and returns the bytes.
 */
#include "httpd/bridge/LocallyBridge.h"

#include "httpd/bridge/LocallyRequestHandler.h"

namespace QelHttpd::Bridge {

LocallyBridge::LocallyBridge(std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream, int32_t uses)
    : BridgeBase(std::move(upstream)), uses_(uses)
{
}

std::vector<uint8_t> LocallyBridge::RequestPreprocess(RequestData& request, const ClientEndpoints& client,
                                                      bool keepClient)
{
    return Locally::RequestHandler::Build(request, client, keepClient);
}

}  // namespace QelHttpd::Bridge
