/*
 * Remembers the address of each host name for the whole process, so that repeated connects skip
 * the look-up. One mutex guards the map, and an entry's age is checked only when it is read.
 */
#include "httpd/proxy/ReproxyIpAddrPool.h"

#include "httpd/base/TimeHelper.h"

#include <mutex>
#include <unordered_map>

namespace QelHttpd::Bridge {

namespace {

struct Entry {
    int64_t ResolvedMsec;
    QelCommon::QelNetAddress Address;
};

struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, Entry> entries;
};

Cache& Shared()
{
    static Cache cache;
    return cache;
}

}  // namespace

QelCommon::QelNetAddress ReproxyIpAddrPool::GetIpFromPool(const std::string& host)
{
    Cache& cache = Shared();
    std::lock_guard guard(cache.lock);
    const auto found = cache.entries.find(host);
    if (found == cache.entries.end())
        return {};
    if (TimeHelper::MonoMsec() - found->second.ResolvedMsec > kLifeMsec) {
        // The old entry has to go: Add does not overwrite, so a fresh address could not replace
        // it.
        cache.entries.erase(found);
        return {};
    }
    return found->second.Address;
}

void ReproxyIpAddrPool::Add(const std::string& host, const QelCommon::QelNetAddress& address)
{
    Cache& cache = Shared();
    std::lock_guard guard(cache.lock);
    // When two look-ups of a host overlap, the first result stays with its original time.
    cache.entries.try_emplace(host, Entry{TimeHelper::MonoMsec(), address});
}

void ReproxyIpAddrPool::Clear()
{
    Cache& cache = Shared();
    std::lock_guard guard(cache.lock);
    cache.entries.clear();
}

}  // namespace QelHttpd::Bridge
