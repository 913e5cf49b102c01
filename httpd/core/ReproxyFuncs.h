// Reverse-proxy rules of a site. The rule's fields that the site object
// reads are here; ParseSiteProxy gives no rule until the reverse proxy is
// built, so sites have no proxy rules yet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

struct ReproxyRule {
    // Path prefix of the site that the rule takes over.
    std::string VirtualPath;
    // Options as written ("ignore" ends the search without a rule).
    std::vector<std::string> Options;
    // Local addresses to connect from.
    std::optional<std::vector<std::string>> BindAddresses;
    // Upstream servers ("host:port"); none or empty gives no connection.
    std::optional<std::vector<std::string>> TargetHosts;
};

class ReproxyFuncs {
public:
    // One "proxy" line of a site file; none when it gives no rule.
    static std::shared_ptr<ReproxyRule> ParseSiteProxy(std::string_view line);
};

}  // namespace QelHttpd
