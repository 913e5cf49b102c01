// A site's address filter: allowed and denied IPv4 ranges, with the
// verdict for each client address remembered.
//
// Listeners are dual-stack: an IPv4-mapped client is judged by its IPv4
// value. A native IPv6 client has no IPv4 value; the ranges cannot speak
// for it, so it is refused only when the site names allowed ranges of its
// own (anything but "*"), and denied ranges never match it.
#pragma once

#include "common/QelNetAddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QelHttpd {

class IPAddrBlacklist {
public:
    // Verdicts kept at most; past that a verdict is computed each time.
    static constexpr std::size_t kMaxCachedVerdicts = 65536;

    struct Range {
        uint32_t First;  // host order
        uint32_t Last;
    };

    IPAddrBlacklist();
    IPAddrBlacklist(const IPAddrBlacklist&) = delete;
    IPAddrBlacklist& operator=(const IPAddrBlacklist&) = delete;

    // false for an entry that does not parse; the caller logs it. A rejected
    // allow entry still closes the filter: with no other allowed range the
    // site admits nobody, never everybody.
    bool AddAllowIp(std::string_view text);
    bool AddDenyIp(std::string_view text);

    // address: IPv4 value in network order.
    bool IsDenyIpAddr(uint32_t address);
    // The client's verdict, for IPv4, IPv4-mapped and native IPv6 peers.
    bool IsDenyClient(const QelCommon::QelNetAddress& client);

    std::size_t CachedVerdicts() const;

private:
    bool Judge(uint32_t address) const;

    std::vector<Range> _allow;
    std::vector<Range> _deny;
    // Set by any allow entry, parsed or not: from then on an address must
    // lie in an allowed range.
    bool _allowListed = false;
    // Set by an allow entry other than "*": native IPv6 clients are refused.
    bool _ownAllowRanges = false;
    bool _noRules = true;
    // Names these rules for the per-thread memo of the last verdict: new
    // with every filter and every added rule, never reused.
    uint64_t _rulesId;

    mutable std::shared_mutex _cacheLock;
    // The verdicts' nodes come from blocks of their own: made one at a time
    // among the connections' buffers, each would keep a page of freed
    // memory from going back to the system after a load.
    std::pmr::unsynchronized_pool_resource _cacheMemory;
    std::pmr::unordered_map<uint32_t, bool> _cache{&_cacheMemory};
};

}  // namespace QelHttpd
