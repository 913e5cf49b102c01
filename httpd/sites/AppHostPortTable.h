// Site name to application-host port, filled by the launcher's command 16
// and by the "APPHOST_PORT_<site>" variables, read when a site file is
// parsed. The first port recorded for a site stays.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace QelHttpd {

class AppHostPortTable {
public:
    // The process-wide table (HttpdMain's AppHostPorts).
    static AppHostPortTable& Shared();

    // false when the site already has a port, or port or name is empty.
    bool TryAdd(std::string_view siteName, uint16_t port);
    std::optional<uint16_t> TryGet(std::string_view siteName) const;

private:
    mutable std::mutex _lock;
    std::unordered_map<std::string, uint16_t> _ports;
};

}  // namespace QelHttpd
