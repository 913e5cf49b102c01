/*
 * Feeds the relay in BridgeBase with the request head for one target, and passes response bytes
 * through a handler that is created with each request.
 */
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
    // Made after Build, from the target and original host that request_ then holds; emplace drops
    // an earlier request's handler.
    response_.emplace(request_.Target(), request_.OriginalHost(), client.Scheme());
    return head;
}

bool ReproxyBridge::ResponsePreprocess(std::span<uint8_t> buffer, size_t& length)
{
    // Before the first request there is no handler, and the bytes pass unchanged.
    return !response_ || response_->ParseLocation(buffer, length);
}

std::string ReproxyBridge::TargetName() const
{
    const ConnectedTarget& target = request_.Target();
    // A colon marks an IPv6 literal: "::1" and 8080 give "[::1]:8080".
    const bool literal6 = target.Host.find(':') != std::string::npos;
    return (literal6 ? "[" + target.Host + "]" : target.Host) + ":" + std::to_string(target.Port);
}

}  // namespace QelHttpd::Bridge
