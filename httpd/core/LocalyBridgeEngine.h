// The connection from a site to its application worker or application
// host. Only the construction point exists yet: Create gives no bridge
// until the local connector is built, so sites run without one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QelHttpd {

class LocalyBridgeEngine {
public:
    // The bridge of a site: no path and no ports reach the site's own
    // application worker socket; otherwise the application host at the
    // unix path or the local ports.
    static std::shared_ptr<LocalyBridgeEngine> Create(const std::string& siteName,
                                                      const std::optional<std::string>& unixPath,
                                                      const std::vector<int32_t>& ports);

    const std::string& SiteName() const { return _siteName; }

private:
    std::string _siteName;
};

}  // namespace QelHttpd
