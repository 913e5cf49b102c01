/*
 * Decides whether a client address may use a site, from inclusive ranges of IPv4 addresses. A
 * question goes to the thread's last verdict, then to the shared cache, then to the ranges
 * themselves. The rules must be complete before the first question: adding one takes no lock and
 * leaves cached verdicts in place.
 */
#include "httpd/sites/IPAddrBlacklist.h"

#include "common/QelFuncsBytes.h"

#include <atomic>
#include <mutex>
#include <netinet/in.h>

namespace QelHttpd {

namespace {

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool InAny(const std::vector<IPAddrBlacklist::Range>& ranges, uint32_t h)
{
    for (const auto& r : ranges)
        if (r.First <= h && h <= r.Last)
            return true;
    return false;
}

std::atomic<uint64_t> g_nextRulesId{1};

uint64_t NewRulesId() noexcept { return g_nextRulesId.fetch_add(1, std::memory_order_relaxed); }

// The last verdict this thread gave: a client's requests on a connection
// ask again and again, and this answers without the shared lock.
struct LastVerdict {
    // Ids start at 1, so a fresh slot matches no filter.
    uint64_t rulesId = 0;
    uint32_t address = 0;
    bool denied = false;
};
thread_local LastVerdict t_lastVerdict;

}  // namespace

IPAddrBlacklist::IPAddrBlacklist() : _rulesId(NewRulesId()) {}

bool IPAddrBlacklist::AddAllowIp(std::string_view text)
{
    text = TrimBlanks(text);
    _rulesId = NewRulesId();
    // Set before the parse, so that a rejected entry restricts the site as well.
    _allowListed = true;
    _noRules = false;
    if (text != "*" && text != "*.*.*.*" && text != "0.0.0.0/0")
        _ownAllowRanges = true;
    uint32_t first = 0, last = 0;
    if (!QelCommon::QelFuncs::TryParseIps(text, first, last))
        return false;
    _allow.push_back({first, last});
    return true;
}

bool IPAddrBlacklist::AddDenyIp(std::string_view text)
{
    uint32_t first = 0, last = 0;
    if (!QelCommon::QelFuncs::TryParseIps(TrimBlanks(text), first, last))
        return false;
    _rulesId = NewRulesId();
    _deny.push_back({first, last});
    _noRules = false;
    return true;
}

bool IPAddrBlacklist::Judge(uint32_t address) const
{
    const uint32_t h = QelCommon::QelFuncs::UIntReverse(address);
    if (_allowListed && !InAny(_allow, h))
        return true;
    return InAny(_deny, h);
}

bool IPAddrBlacklist::IsDenyIpAddr(uint32_t address)
{
    if (_noRules)
        return false;
    LastVerdict& last = t_lastVerdict;
    // One slot serves every filter this thread asks, hence the id beside the address.
    if (last.rulesId == _rulesId && last.address == address)
        return last.denied;
    bool denied;
    {
        std::shared_lock lock(_cacheLock);
        const auto it = _cache.find(address);
        const bool cached = it != _cache.end();
        denied = cached && it->second;
        if (cached) {
            lock.unlock();
            last = {_rulesId, address, denied};
            return denied;
        }
    }
    denied = Judge(address);
    {
        // The exclusive lock also guards the node pool, which has no locking of its own.
        std::unique_lock lock(_cacheLock);
        if (_cache.size() < kMaxCachedVerdicts)
            _cache.emplace(address, denied);
    }
    last = {_rulesId, address, denied};
    return denied;
}

bool IPAddrBlacklist::IsDenyClient(const QelCommon::QelNetAddress& client)
{
    if (client.Address_In != 0 || client.Family == AF_INET)
        return IsDenyIpAddr(client.Address_In);
    // No IPv4 value: native IPv6 (or a local socket).
    return _ownAllowRanges;
}

std::size_t IPAddrBlacklist::CachedVerdicts() const
{
    std::shared_lock lock(_cacheLock);
    return _cache.size();
}

}  // namespace QelHttpd
