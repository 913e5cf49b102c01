// Request path to physical path, per application context. Only paths that
// do not depend on the current page ('/' or "~/" first) are kept.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace QelAspd::AspxCore {

class AspNetMapPathCache {
public:
    static constexpr size_t kMaxEntries = 10000;

    std::optional<std::string> TryGet(const std::string& path) const;
    // Ignores empty arguments and paths that are relative to a page; empties
    // the map first when it holds more than kMaxEntries.
    void Add(const std::string& path, const std::string& physical);
    size_t Count() const;
    static bool IsCacheable(const std::string& path) noexcept;

private:
    mutable std::shared_mutex _lock;
    std::unordered_map<std::string, std::string> _map;
};

}  // namespace QelAspd::AspxCore
