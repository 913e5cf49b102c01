/*
 * Finds sites whose host entries collide. Each site is reduced to a SiteClaim, and two claims that
 * agree on port, address and virtual root have their normalised host lists compared pair by pair.
 * Each shared name then becomes one warning text. The site table is only read, and nothing is kept
 * between calls.
 */
#include "httpd/sites/HostClaims.h"

#include "common/QelFuncsBytes.h"
#include "httpd/base/HttpdText.h"

#include <algorithm>
#include <string_view>

namespace QelHttpd {

namespace {

// An entry as the lookup reads it.
std::string Normalised(std::string_view entry)
{
    if (entry == "*.*")
        return "*";
    const std::string e = HttpdText::ToLower(entry);
    return e == "localhost" ? std::string("127.0.0.1") : e;
}

// A bare "*." is no wildcard here: something must follow the dot.
bool Wildcard(std::string_view entry) { return entry.size() > 2 && entry.starts_with("*."); }

std::vector<std::string> Entries(const std::vector<std::string>& hosts)
{
    if (hosts.empty())
        return {"*"};
    std::vector<std::string> out;
    for (const std::string& host : hosts) {
        std::string e = Normalised(host);
        if (e == "*")
            return {"*"};  // every host, whatever else is listed
        // Blank entries are dropped, so a list of nothing else comes back empty and shares no
        // name, unlike an empty list, which stands for "*".
        const bool blank = e.find_first_not_of(" \t") == std::string::npos;
        if (!blank && std::find(out.begin(), out.end(), e) == out.end())
            out.push_back(std::move(e));
    }
    return out;
}

std::string AddressText(int64_t address)
{
    return address == 0 ? std::string("every address")
                        : "address " + QelCommon::QelFuncs::NetAddressToIpString(static_cast<uint32_t>(address));
}

}  // namespace

SiteClaim SiteClaim::Of(const Httpd::HttpdSiteConfig& config)
{
    return {config.SitePort(), config.SiteIpAddress, config.SiteVirtualRoot(), config.SiteHosts()};
}

std::vector<std::string> SharedHostNames(const SiteClaim& a, const SiteClaim& b)
{
    if (a.Port != b.Port || a.Address != b.Address || !HttpdText::EqualsNoCase(a.VirtualRoot, b.VirtualRoot))
        return {};
    std::vector<std::string> shared;
    const auto add = [&shared](const std::string& name) {
        // Several pairs can give one name: "*.a.b.com" and "*.b.com" against "*.a.b.com" yield it
        // twice.
        if (std::find(shared.begin(), shared.end(), name) == shared.end())
            shared.push_back(name);
    };
    for (const std::string& x : Entries(a.Hosts)) {
        for (const std::string& y : Entries(b.Hosts)) {
            if (x == y)
                add(x);
            else if (Wildcard(x) && Wildcard(y) && x.substr(1).ends_with(y.substr(1)))
                add(x);  // x is the narrower: its hosts are y's too
            else if (Wildcard(x) && Wildcard(y) && y.substr(1).ends_with(x.substr(1)))
                add(y);
        }
    }
    return shared;
}

std::vector<std::string> HostClaimWarnings(const std::vector<std::shared_ptr<SiteHostManager>>& table,
                                           const std::shared_ptr<SiteHostManager>& loaded)
{
    std::vector<std::string> warnings;
    // Found by pointer, not by site name: another object for the same site gives no warnings.
    const auto mine = std::find(table.begin(), table.end(), loaded);
    if (mine == table.end())
        return warnings;
    const SiteClaim claim = SiteClaim::Of(loaded->Config());
    for (auto other = table.begin(); other != table.end(); ++other) {
        if (other == mine)
            continue;
        // With the loaded site at index 2, it answers over a site at 0 but loses to one at 3.
        const SiteClaim theirs = SiteClaim::Of((*other)->Config());
        // The lookup keeps the last of equal scores.
        const SiteHostManager& answers = other < mine ? *loaded : **other;
        for (const std::string& name : SharedHostNames(claim, theirs)) {
            warnings.push_back("* Warning: site file " + loaded->Config().FilePath() + " claims the host '" + name +
                               "' that site file " + (*other)->Config().FilePath() + " claims too, on port " +
                               std::to_string(claim.Port) + ", " + AddressText(claim.Address) +
                               ", virtual root " + claim.VirtualRoot + "; only site '" + answers.SiteName() +
                               "' answers it.");
        }
    }
    return warnings;
}

}  // namespace QelHttpd
