// The connection from a site to its application worker or application
// host. The local connector is not built yet: every site gets its bridge
// object, and handing a request over raises a connection error, so the
// router answers it with its 502 path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QelHttpd {

class RequestContext;

// The bridge could not reach its local worker.
class BridgeConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LocalyBridgeEngine {
public:
    // The bridge of a site: no path and no ports reach the site's own
    // application worker socket; otherwise the application host at the
    // unix path or the local ports.
    static std::shared_ptr<LocalyBridgeEngine> Create(const std::string& siteName,
                                                      const std::optional<std::string>& unixPath,
                                                      const std::vector<int32_t>& ports);

    LocalyBridgeEngine(std::string siteName, std::optional<std::string> unixPath, std::vector<int32_t> ports);

    // Hands the request over to the worker, which then owns the context.
    // Throws BridgeConnectError when the worker cannot be reached; the
    // context stays with the caller.
    void Swap(const std::shared_ptr<RequestContext>& context);

    const std::string& SiteName() const { return _siteName; }
    bool IsAppHost() const { return _unixPath.has_value() || !_ports.empty(); }

private:
    std::string _siteName;
    std::optional<std::string> _unixPath;
    std::vector<int32_t> _ports;
};

}  // namespace QelHttpd
