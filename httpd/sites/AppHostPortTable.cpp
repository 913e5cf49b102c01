/*
 * Keeps one port per site name behind a single mutex, so threads may add and look up at once.
 */
#include "httpd/sites/AppHostPortTable.h"

namespace QelHttpd {

AppHostPortTable& AppHostPortTable::Shared()
{
    static AppHostPortTable table;
    return table;
}

bool AppHostPortTable::TryAdd(std::string_view siteName, uint16_t port)
{
    if (siteName.empty() || port == 0)
        return false;
    std::lock_guard lk(_lock);
    return _ports.emplace(std::string(siteName), port).second;
}

std::optional<uint16_t> AppHostPortTable::TryGet(std::string_view siteName) const
{
    std::lock_guard lk(_lock);
    auto it = _ports.find(std::string(siteName));
    if (it == _ports.end())
        return std::nullopt;
    // Copied out under the lock, so the caller holds no reference into the map.
    return it->second;
}

}  // namespace QelHttpd
