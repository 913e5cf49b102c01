#include "httpd/proxy/ReproxyBridge.h"

namespace QelHttpd::Bridge {

ReproxyBridge::ReproxyBridge(std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream,
                             const ConnectedTarget& target)
    : BridgeBase(std::move(upstream)), request_(target)
{
}

std::vector<uint8_t> ReproxyBridge::RequestPreprocess(RequestData& request, const ClientEndpoints& client,
                                                      bool keepClient)
{
    auto head = request_.Build(request, client, keepClient);
    response_.emplace(request_.Target(), request_.OriginalHost(), client.Scheme());
    return head;
}

bool ReproxyBridge::ResponsePreprocess(std::span<uint8_t> buffer, size_t& length)
{
    return !response_ || response_->ParseLocation(buffer, length);
}

}  // namespace QelHttpd::Bridge
