// Reverse-proxy rules of a site: one site-file line each, parsed into the
// path it takes over, its targets and its options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

struct ReproxyRule {
    // Path prefix of the site that the rule takes over; begins and ends
    // with '/'.
    std::string VirtualPath;
    // The option pieces after '|', as written ("ignore" ends the search
    // without a rule).
    std::vector<std::string> Options;
    // Local addresses to connect from.
    std::optional<std::vector<std::string>> BindAddresses;
    // Upstream servers, one entry per target; none or empty gives no
    // connection. The other per-target lists run in step with it.
    std::optional<std::vector<std::string>> TargetHosts;
    std::vector<int32_t> Ports;
    std::vector<std::string> Paths;  // each begins and ends with '/'
    std::vector<bool> Https;
    // Target choice: 0 = any, 1 = by client address, 2 = by key.
    int32_t IndexMode = 0;
    std::string KeyName;
    bool HostFixed = false;
    bool Transparent = false;
};

struct ReproxyTarget {
    std::string Host;
    int32_t Port = 80;
    std::string Path;
    bool Https = false;
};

class ReproxyFuncs {
public:
    // One "proxy" line of a site file; none when it gives no rule.
    static std::shared_ptr<ReproxyRule> ParseSiteProxy(std::string_view line);
    // One target: [http://|https://]host[:port][/path]; none when rejected.
    static std::optional<ReproxyTarget> TryParseSiteProxy(std::string_view text);
    // The options after '|'.
    static void ParseProxyOther(std::string_view options, ReproxyRule& rule);
    // What is wrong with a "proxy" line, for the site-file reader; empty
    // when every part of it parses. A target that ParseSiteProxy would skip
    // or whose port it would replace counts as wrong, and so does one that
    // cannot work: a scheme other than http or https, no host, a blank
    // inside, an empty port, a path beginning with "//" ("http//host/");
    // so does an option that is not one of OptionNames.
    static std::string SiteProxyProblem(std::string_view line);
    // One target, trimmed; empty when it can be used.
    static std::string TargetProblem(std::string_view target);
    // One option piece (after '|'); empty when it is known.
    static std::string OptionProblem(std::string_view piece);
    // The options as the reference writes them.
    static std::vector<std::string_view> OptionNames();
};

}  // namespace QelHttpd
