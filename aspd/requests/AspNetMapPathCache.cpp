/*
 * Caches mapped paths for many threads at once: lookups share the lock, and adding takes it alone.
 */
#include "aspd/requests/AspNetMapPathCache.h"

#include <mutex>

namespace QelAspd::AspxCore {

bool AspNetMapPathCache::IsCacheable(const std::string& path) noexcept
{
    return path.starts_with('/') || path.starts_with("~/");
}

std::optional<std::string> AspNetMapPathCache::TryGet(const std::string& path) const
{
    if (path.empty())
        return std::nullopt;
    std::shared_lock lock(_lock);
    if (auto found = _map.find(path); found != _map.end())
        return found->second;
    return std::nullopt;
}

void AspNetMapPathCache::Add(const std::string& path, const std::string& physical)
{
    if (path.empty() || physical.empty() || !IsCacheable(path))
        return;
    std::unique_lock lock(_lock);
    // The first mapping stays. Testing this before the size keeps a repeated path from emptying a
    // full map.
    if (_map.contains(path))
        return;
    // Tested before inserting, so 10001 entries can stand; the next new path then leaves just
    // itself.
    if (_map.size() > kMaxEntries)
        _map.clear();
    _map.emplace(path, physical);
}

size_t AspNetMapPathCache::Count() const
{
    std::shared_lock lock(_lock);
    return _map.size();
}

}  // namespace QelAspd::AspxCore
