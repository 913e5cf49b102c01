// The router: decides, for one parsed request, who answers it. It answers
// by itself with a canned response (which closes the connection) or hands
// the context to exactly one responder, which then owns it.
#pragma once

#include "httpd/bridge/LocallyBridgeEngine.h"
#include "httpd/connection/RequestContext.h"
#include "httpd/sites/SiteHostManager.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QelHttpd {

class RequestWorker {
public:
    using Route = void (*)(const std::shared_ptr<RequestContext>&);

    // Routes inside a catch-all: whatever escapes is answered with the 500
    // page and the connection closed.
    static void Run(const std::shared_ptr<RequestContext>& context);
    static void RealRun(const std::shared_ptr<RequestContext>& context);

    static bool TryHostRedirect(const SiteHostManager& site, const std::shared_ptr<RequestContext>& context);
    static bool TryToReproxy(const SiteHostManager& site, const std::shared_ptr<RequestContext>& context);
    static bool TryToAppHost(const SiteHostManager& site, const std::shared_ptr<RequestContext>& context);
    // The three hand-overs to an upstream connect on the general pool and
    // answer 502 there when the upstream cannot be reached.
    static void ToAspEngine(const std::shared_ptr<LocallyBridgeEngine>& bridge,
                            const std::shared_ptr<RequestContext>& context);
    // The request line after a rewrite, ASCII.
    static std::vector<uint8_t> RejoinFirstLine(const RequestData& request);

    // Replaces the routing for tests of the intake; null restores it.
    static void SetRoute(Route route) noexcept;
};

}  // namespace QelHttpd
