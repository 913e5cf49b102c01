/*
 * Stores a site's name, unix path and ports without checking or opening anything, so an
 * unreachable worker shows up only when Swap throws, which it does on each call.
 */
#include "httpd/core/LocalyBridgeEngine.h"

#include <utility>

namespace QelHttpd {

std::shared_ptr<LocalyBridgeEngine> LocalyBridgeEngine::Create(const std::string& siteName,
                                                               const std::optional<std::string>& unixPath,
                                                               const std::vector<int32_t>& ports)
{
    return std::make_shared<LocalyBridgeEngine>(siteName, unixPath, ports);
}

// Create passes references, so these by-value parameters are copies; moving them in leaves the
// bridge independent of the caller's settings.
LocalyBridgeEngine::LocalyBridgeEngine(std::string siteName, std::optional<std::string> unixPath,
                                       std::vector<int32_t> ports)
    : _siteName(std::move(siteName)), _unixPath(std::move(unixPath)), _ports(std::move(ports))
{
}

void LocalyBridgeEngine::Swap(const std::shared_ptr<RequestContext>&)
{
    // No local connector yet: nothing can take the request.
    throw BridgeConnectError("Unable to connect to the application worker of site " + _siteName + ".");
}

}  // namespace QelHttpd
