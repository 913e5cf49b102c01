// Sites that claim the same host name on the same port, bound address and
// virtual root: the virtual-host lookup scores both alike for a request of
// that name, so only the one later in the site table ever answers it and
// the other is shadowed without a word. Named when a site is loaded.
#pragma once

#include "httpd/sites/SiteHostManager.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QelHttpd {

// Where a site answers, as the lookup scores it.
struct SiteClaim {
    int Port = 0;
    // The bound IPv4 address (network order); 0: every address.
    int64_t Address = 0;
    std::string VirtualRoot;
    std::vector<std::string> Hosts;

    static SiteClaim Of(const Httpd::HttpdSiteConfig& config);
};

// The host entries both sites claim alike; empty when they differ in port,
// bound address or virtual root (letter case ignored). Entries compare
// ignoring letter case, "localhost" as "127.0.0.1" and "*.*" as "*" (a
// list with either takes every host, whatever else it names); of two "*."
// entries whose suffixes end one with the other, the narrower is named.
std::vector<std::string> SharedHostNames(const SiteClaim& a, const SiteClaim& b);

// The warnings for a site just put in the table (which holds it): one per
// other site and shared name, naming both site files, the name and the
// site that answers it now (the one later in the table).
std::vector<std::string> HostClaimWarnings(const std::vector<std::shared_ptr<SiteHostManager>>& table,
                                           const std::shared_ptr<SiteHostManager>& loaded);

}  // namespace QelHttpd
