// The table of loaded sites and the virtual-host lookup that picks the
// site of a request, with a cache of recent answers.
//
// Each request thread keeps a snapshot of the table and takes it anew
// (under a short lock) only after it has changed; loading, unloading and
// reloading (on the main thread) publish a new one and empty the cache.
// The cache is written and swept by one thread at a time (a busy flag
// taken by compare-and-swap); it holds at most kMaxCacheEntries answers,
// and a miss that finds it full or busy is answered without being kept.
#pragma once

#include "httpd/sites/SiteHostManager.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelHttpd {

using SitePtr = std::shared_ptr<SiteHostManager>;

class HttpdHostPool {
public:
    static constexpr std::size_t kMaxCacheEntries = 5000;
    static constexpr int64_t kCacheAgeSec = 300;
    static constexpr std::size_t kMaxHostLength = 92;

    struct SitePort {
        int Port;
        bool UseHttps;
        bool operator==(const SitePort&) const = default;
    };

    // Nothing when the name is already present.
    static void AddHost(SitePtr site);
    static void Remove(std::string_view name);
    // The site of the same name gives way to this one in a single new
    // table (no look-up finds neither), at its place; added when absent.
    static void Replace(SitePtr site);
    static SitePtr GetHostManager(std::string_view name);
    static bool SiteExists(std::string_view name);
    static int SiteCount();
    static std::vector<SitePort> GetSitePorts();
    // Every loaded site, in table order.
    static std::vector<SitePtr> Sites();
    static void Clear();

    // The site for a request; none when no site answers.
    static SitePtr GetVirtualHost(std::string_view host, std::string_view path, int port, int64_t localAddress);
    // The lookup without the cache.
    static SitePtr DoGetVHost(std::string_view host, std::string_view path, int port, int64_t localAddress);
    // Removes cached answers older than kCacheAgeSec.
    static void CheckTimeoutForHostBuffer();
    static std::size_t CachedAnswers();
};

}  // namespace QelHttpd
