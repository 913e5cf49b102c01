/*
 * Hands out one shared, immutable socket address per path from a process-wide map that only grows.
 * Hits share the lock, and a miss takes it exclusively to insert.
 */
#include "httpd/bridge/UnixAddressPool.h"

#include "common/UnixSocketApis.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace QelHttpd::Bridge {

namespace {

struct Pool {
    std::shared_mutex lock;
    std::map<std::string, UnixAddressPool::Address, std::less<>> addresses;
};

Pool& Shared()
{
    static Pool pool;
    return pool;
}

}  // namespace

UnixAddressPool::Address UnixAddressPool::GetUnixAddress(std::string_view path)
{
    Pool& pool = Shared();
    {
        std::shared_lock read(pool.lock);
        if (const auto found = pool.addresses.find(path); found != pool.addresses.end())
            return found->second;
    }
    // Built outside the lock, so a path that throws leaves the map untouched. When two threads
    // build the same path, try_emplace keeps the first and both return it.
    auto made = std::make_shared<const std::vector<uint8_t>>(QelCommon::UnixSocketApis::CreateSockaddr_un(path));
    std::unique_lock write(pool.lock);
    return pool.addresses.try_emplace(std::string(path), std::move(made)).first->second;
}

}  // namespace QelHttpd::Bridge
