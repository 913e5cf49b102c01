/*
 * Checks which client addresses a filter refuses, first through whole sites made from
 * configuration text and then on IPAddrBlacklist directly. Questions are repeated because verdicts
 * are cached, and a remembered answer must equal a computed one. IsDenyIpAddr takes an IPv4
 * address as a number in network byte order, which the tests get from UIntReverse or inet_addr.
 */
#include "unit/httpd/SiteFixture.h"

#include "common/QelFuncsBytes.h"
#include "httpd/sites/IPAddrBlacklist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using namespace QelHttpd;
using QelCommon::QelNetAddress;

namespace {

QelNetAddress V4(const char* text) { return QelNetAddress(QelCommon::QelFuncs::IpAddressToNetAddress(text), 1000); }

QelNetAddress V6(const char* text)
{
    std::array<uint16_t, 8> groups{};
    EXPECT_EQ(inet_pton(AF_INET6, text, groups.data()), 1) << text;
    return QelNetAddress(groups, 1000);
}

}  // namespace

TEST(IPAddrBlacklist, SiteFilters)
{
    TempDir dir;
    struct Case {
        const char* what;
        const char* file;
        const char* client;
        bool v6;
        bool denied;
    } const cases[] = {
        {"default allows", "", "192.168.1.1", false, false},
        {"default allows native IPv6", "", "2001:db8::1", true, false},
        {"default, mapped", "", "::ffff:192.168.1.1", true, false},
        {"deny range", "denyfrom=192.168.0.0/16", "192.168.1.1", false, true},
        {"deny range, mapped", "denyfrom=192.168.0.0/16", "::ffff:192.168.1.1", true, true},
        {"deny range, other", "denyfrom=192.168.0.0/16", "8.8.8.8", false, false},
        {"deny range never matches IPv6", "denyfrom=192.168.0.0/16", "2001:db8::1", true, false},
        {"own allow range, outside", "allowfrom=10.0.0.0/8", "192.168.1.1", false, true},
        {"own allow range, inside", "allowfrom=10.0.0.0/8", "10.1.2.3", false, false},
        {"own allow range, mapped inside", "allowfrom=10.0.0.0/8", "::ffff:10.1.2.3", true, false},
        {"own allow range refuses IPv6", "allowfrom=10.0.0.0/8", "2001:db8::1", true, true},
        {"allowed, then denied", "allowfrom=10.0.0.0/8\ndenyfrom=10.1.0.0/16", "10.1.2.3", false, true},
        {"allowed, not denied", "allowfrom=10.0.0.0/8\ndenyfrom=10.1.0.0/16", "10.2.0.1", false, false},
        {"explicit * allows IPv6", "allowfrom=*", "2001:db8::1", true, false},
        {"rejected allow entry admits nobody", "allowfrom=10.300.0.1", "10.0.0.1", false, true},
        {"rejected allow entry, IPv6", "allowfrom=10.300.0.1", "2001:db8::1", true, true},
        {"rejected entry, valid one kept", "allowfrom=1*.0.0.1\nallowfrom=10.0.0.1", "10.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        // Created before the site, so that messages logged while it loads are captured too.
        SysLogCapture log;
        auto site = MakeSite(dir, "filter", c.file);
        const QelNetAddress client = c.v6 ? V6(c.client) : V4(c.client);
        for (int round = 0; round < 2; ++round)  // the second from the verdict cache
            EXPECT_EQ(site->IsDenyClient(client), c.denied) << c.what;
        // The label also selects this check: a case whose text no longer starts with "rejected"
        // would silently lose it.
        if (std::string_view(c.what).starts_with("rejected")) {
            EXPECT_TRUE(log.Contains("is not an address range")) << c.what;
        }
    }
}

TEST(IPAddrBlacklist, VerdictCacheIsBounded)
{
    IPAddrBlacklist filter;
    ASSERT_TRUE(filter.AddDenyIp("10.0.0.0/8"));
    EXPECT_FALSE(filter.AddDenyIp("10.0.0.0/33"));
    const uint32_t count = IPAddrBlacklist::kMaxCachedVerdicts + 10;
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(filter.IsDenyIpAddr(QelCommon::QelFuncs::UIntReverse((10u << 24) + i)), true);
    EXPECT_EQ(filter.CachedVerdicts(), IPAddrBlacklist::kMaxCachedVerdicts);
    EXPECT_FALSE(filter.IsDenyIpAddr(QelCommon::QelFuncs::UIntReverse(11u << 24)));

    IPAddrBlacklist empty;
    // A filter without rules denies nobody and leaves its cache empty.
    EXPECT_FALSE(empty.IsDenyIpAddr(12345));
    EXPECT_EQ(empty.CachedVerdicts(), 0u);
}

// Each filter answers by its own rules, however a thread alternates between
// filters and addresses.
TEST(IPAddrBlacklist, AlternatingFiltersKeepTheirOwnVerdicts)
{
    // Address a lies inside the range both filters use and b outside it, so the two filters give
    // opposite answers for each address.
    const uint32_t a = inet_addr("192.0.2.7");
    const uint32_t b = inet_addr("198.51.100.9");
    for (int round = 0; round < 2; ++round) {
        // These objects die at the end of the round, and the next round's may be placed at the
        // same addresses. A verdict remembered from a dead filter must not answer for a new one.
        auto denyA = std::make_unique<IPAddrBlacklist>();
        ASSERT_TRUE(denyA->AddDenyIp("192.0.2.0/24"));
        auto allowA = std::make_unique<IPAddrBlacklist>();
        ASSERT_TRUE(allowA->AddAllowIp("192.0.2.0/24"));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(denyA->IsDenyIpAddr(a));
            EXPECT_FALSE(allowA->IsDenyIpAddr(a));
            EXPECT_FALSE(denyA->IsDenyIpAddr(b));
            EXPECT_TRUE(allowA->IsDenyIpAddr(b));
        }
    }
}
