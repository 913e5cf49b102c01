#include "httpd/core/LocalyBridgeEngine.h"

namespace QelHttpd {

std::shared_ptr<LocalyBridgeEngine> LocalyBridgeEngine::Create(const std::string&, const std::optional<std::string>&,
                                                               const std::vector<int32_t>&)
{
    // No connector yet: the site is loaded without a bridge.
    return nullptr;
}

}  // namespace QelHttpd
