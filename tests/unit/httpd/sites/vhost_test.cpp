/*
 * Checks how a request is matched to a site and how the pool of loaded sites answers and caches
 * that choice. SiteHostManager gives a score for host, path, port and local address, with 0 for no
 * match, and HttpdHostPool returns the site that fits best. The pool is static state shared by the
 * tests, so those that use it clear it on entry and exit. They load sites built from short
 * configuration texts, ask for a virtual host, then change the table and check that cached answers
 * do not outlive the change.
 */
#include "unit/httpd/SiteFixture.h"

#include "common/QelFuncsBytes.h"
#include "httpd/sites/HttpdHostPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace QelHttpd;
using QelCommon::QelFuncs::IpAddressToNetAddress;

namespace {

// Clears the static pool at both ends of a test. The destructor also runs when a failed ASSERT
// returns early, so no site leaks into the next test.
struct PoolGuard {
    PoolGuard() { HttpdHostPool::Clear(); }
    ~PoolGuard() { HttpdHostPool::Clear(); }
};

// Local addresses in the numeric form that Match and GetVirtualHost take; two are needed to tell a
// site bound to one address from a request that came in on the other.
const int64_t kLocal1 = IpAddressToNetAddress("127.0.0.1");
const int64_t kLocal2 = IpAddressToNetAddress("127.0.0.2");

}  // namespace

TEST(SiteHostManager, MatchDomain)
{
    struct Case {
        const char* entry;
        const char* host;
        // An exact entry scores the host's length plus 10000, a wildcard twice the length plus
        // 5000. For "abc.example.com", 15 characters long, the wildcard gives 5030, well below any
        // exact match. The wildcard needs a label before the dot, so "example.com" itself scores
        // 0.
        int score;
    } const cases[] = {
        {"*.example.com", "abc.example.com", 2 * 15 + 5000},
        {"*.example.com", "ABC.Example.COM", 2 * 15 + 5000},
        {"*.example.com", "example.com", 0},
        {"*.example.com", "xexample.com", 0},
        {"example.com", "Example.COM", 11 + 10000},
        {"localhost", "127.0.0.1", 9 + 10000},
        {"localhost", "localhost", 0},
        {"example.com", "", 0},
        {"example.com", "ample.com", 0},
        {"*.", "a.", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SiteHostManager::MatchDomain(c.entry, c.host), c.score) << c.entry << " / " << c.host;
}

TEST(SiteHostManager, MatchScores)
{
    TempDir dir;
    auto any = MakeSite(dir, "any", "port=80\nhost=*");
    auto named = MakeSite(dir, "named", "port=80\nhost=bsite.com, other.org");
    auto bound = MakeSite(dir, "bound", "port=80\nhost=*\naddress=127.0.0.2");
    // The root setting holds a URL prefix and a directory, so this site answers only below /abc.
    auto vroot = MakeSite(dir, "vroot", "port=80\nhost=*\nroot=/abc " + dir.Dir());
    auto local = MakeSite(dir, "local", "port=80\nhost=localhost");
    struct Case {
        const char* what;
        // A reference into the shared pointers above, which must stay alive while the table is
        // used.
        const SiteHostManager& site;
        const char* host;
        const char* path;
        int port;
        int64_t local;
        // A host of "*" gives 100, a named one 10000 plus its length, so "BSITE.com" gives 10009.
        // A matching address binding adds 10000 to the 100, and the virtual root here adds 10. A
        // wrong port, address or root gives 0 whatever else fits.
        int score;
    } const cases[] = {
        {"any host", *any, "whatever", "/", 80, kLocal1, 100},
        {"other port", *any, "whatever", "/", 81, kLocal1, 0},
        {"named host", *named, "BSITE.com", "/", 80, kLocal1, 10009},
        {"named, best entry", *named, "other.org", "/", 80, kLocal1, 10009},
        {"named, unknown host", *named, "x.com", "/", 80, kLocal1, 0},
        {"bound, right address", *bound, "h", "/", 80, kLocal2, 10100},
        {"bound, other address", *bound, "h", "/", 80, kLocal1, 0},
        {"virtual root, path /", *vroot, "h", "/", 80, kLocal1, 0},
        {"virtual root, blank path", *vroot, "h", " ", 80, kLocal1, 0},
        {"virtual root, no slash, case", *vroot, "h", "/ABC", 80, kLocal1, 110},
        {"virtual root, below", *vroot, "h", "/abc/x.htm", 80, kLocal1, 110},
        {"virtual root, longer name", *vroot, "h", "/abcd", 80, kLocal1, 0},
        {"localhost entry, empty host uses local address", *local, "", "/", 80, kLocal1, 10009},
        {"localhost entry, other local address", *local, "", "/", 80, kLocal2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.site.Match(c.host, c.path, c.port, c.local), c.score) << c.what;
}

TEST(HttpdHostPool, PicksTheBestSite)
{
    PoolGuard guard;
    TempDir dir;
    // An empty pool answers with a null pointer, not an error.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("a", "/", 80, kLocal1), nullptr);

    auto only = MakeSite(dir, "only", "port=80\nhost=one.example");
    HttpdHostPool::AddHost(only);
    // One site answers every host and port.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("another.example", "/", 8080, kLocal1), only);

    auto a = MakeSite(dir, "A", "port=80\nhost=*");
    auto b = MakeSite(dir, "B", "port=80\nhost=bsite.com");
    HttpdHostPool::Clear();
    HttpdHostPool::AddHost(a);
    HttpdHostPool::AddHost(b);
    HttpdHostPool::AddHost(MakeSite(dir, "A", "port=80\nhost=bsite.com"));  // same name: ignored
    EXPECT_EQ(HttpdHostPool::SiteCount(), 2);
    for (int round = 0; round < 2; ++round) {  // second round from the cache
        EXPECT_EQ(HttpdHostPool::GetVirtualHost("bsite.com", "/", 80, kLocal1), b);
        EXPECT_EQ(HttpdHostPool::GetVirtualHost("else.com", "/", 80, kLocal1), a);
        // With two sites loaded the port counts again, unlike the single-site case above: neither
        // listens on 81, so there is no answer.
        EXPECT_EQ(HttpdHostPool::GetVirtualHost("bsite.com", "/", 81, kLocal1), nullptr);
        // A accepts every host name, so a null answer here and below comes from a check of the
        // host text itself. 92 characters pass and 93 do not.
        EXPECT_EQ(HttpdHostPool::GetVirtualHost(std::string(93, 'a'), "/", 80, kLocal1), nullptr);
        EXPECT_EQ(HttpdHostPool::GetVirtualHost(std::string(92, 'a'), "/", 80, kLocal1), a);
        EXPECT_EQ(HttpdHostPool::GetVirtualHost("a$b", "/", 80, kLocal1), nullptr);
        EXPECT_EQ(HttpdHostPool::GetVirtualHost("a{b", "/", 80, kLocal1), nullptr);
        EXPECT_EQ(HttpdHostPool::GetVirtualHost("ab|", "/", 80, kLocal1), a);  // nothing follows
    }
    EXPECT_GT(HttpdHostPool::CachedAnswers(), 0u);

    // A change of the table empties the cache, and answers follow it.
    HttpdHostPool::Remove("B");
    EXPECT_EQ(HttpdHostPool::CachedAnswers(), 0u);
    EXPECT_FALSE(HttpdHostPool::SiteExists("B"));
    // With B gone its name falls back to A, which takes any host.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("bsite.com", "/", 80, kLocal1), a);
    EXPECT_EQ(HttpdHostPool::SiteCount(), 1);
}

TEST(HttpdHostPool, ReplaceSwapsInPlaceAndEmptiesTheCache)
{
    PoolGuard guard;
    TempDir dir;
    auto a = MakeSite(dir, "A", "port=80\nhost=*");
    auto b = MakeSite(dir, "B", "port=80\nhost=bsite.com");
    HttpdHostPool::AddHost(a);
    HttpdHostPool::AddHost(b);
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("bsite.com", "/", 80, kLocal1), b);
    EXPECT_GT(HttpdHostPool::CachedAnswers(), 0u);

    // The new B answers other hosts: the cached answer must not outlive it.
    auto b2 = MakeSite(dir, "B", "port=80\nhost=new.example");
    // Replace finds the old site by its name, so b2 has to be called "B" as well.
    HttpdHostPool::Replace(b2);
    EXPECT_EQ(HttpdHostPool::CachedAnswers(), 0u);
    EXPECT_EQ(HttpdHostPool::SiteCount(), 2);
    EXPECT_EQ(HttpdHostPool::GetHostManager("B"), b2);
    EXPECT_EQ(HttpdHostPool::Sites().back(), b2);  // same place in the table
    // The old B was cached for this host. The new one no longer lists it, so only A's any-host
    // match remains.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("bsite.com", "/", 80, kLocal1), a);
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("new.example", "/", 80, kLocal1), b2);

    // A name not loaded yet is added.
    auto c = MakeSite(dir, "C", "port=81");
    // Here Replace acts as an add, so the count goes from 2 to 3.
    HttpdHostPool::Replace(c);
    EXPECT_EQ(HttpdHostPool::SiteCount(), 3);
    EXPECT_EQ(HttpdHostPool::GetHostManager("C"), c);
}

// Look-ups running while a site is swapped again and again always find
// one of its versions, never no site.
TEST(HttpdHostPoolStress, LookupsDuringReplaceAlwaysFindTheSite)
{
    PoolGuard guard;
    TempDir dir;
    // A would answer for bsite.com if B were missing for a moment, so the readers must check the
    // site's name and not just for null.
    HttpdHostPool::AddHost(MakeSite(dir, "A", "port=80\nhost=*"));
    std::vector<SitePtr> versions;
    // Both versions have the same settings, so either is a right answer whenever a reader asks.
    for (int i = 0; i < 2; ++i)
        versions.push_back(MakeSite(dir, "B", "port=80\nhost=bsite.com"));
    HttpdHostPool::AddHost(versions[0]);

    std::atomic<bool> stop{false};
    // Readers only count failures; the total is checked once, after they have been joined.
    std::atomic<int> wrong{0};
    std::atomic<int> running{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            running.fetch_add(1);
            // The fixed bound ends a reader even if stop is never seen; normally stop ends it soon
            // after the last swap.
            for (int i = 0; i < 200000 && !stop.load(); ++i) {
                const SitePtr site = HttpdHostPool::GetVirtualHost("bsite.com", "/", 80, kLocal1);
                if (!site || site->SiteName() != "B")
                    wrong.fetch_add(1);
            }
        });
    }
    // Waits until all four readers have started. Otherwise the 500 swaps could be over before any
    // look-up ran beside them.
    while (running.load() < 4)
        std::this_thread::yield();
    // Every Replace also empties the cache, so readers keep moving between cached answers and
    // fresh searches. The index alternates 0, 1, 0, 1 and the last swap, i = 499, leaves
    // versions[1] in place.
    for (int i = 0; i < 500; ++i)
        HttpdHostPool::Replace(versions[static_cast<std::size_t>(i % 2)]);
    stop.store(true);
    // The threads hold references to the locals above, so they must end before those go out of
    // scope.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(HttpdHostPool::SiteCount(), 2);
}

TEST(HttpdHostPool, AddressBindingHoldsForASingleSite)
{
    PoolGuard guard;
    TempDir dir;
    auto bound = MakeSite(dir, "bound", "port=80\naddress=127.0.0.2");
    HttpdHostPool::AddHost(bound);
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("h", "/", 80, kLocal2), bound);
    // A lone site is excused from matching host and port, but not from its address binding.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("h", "/", 80, kLocal1), nullptr);
}

TEST(HttpdHostPool, CacheKeyIsTheWholeTuple)
{
    PoolGuard guard;
    TempDir dir;
    // With a joined text key, host "x:80-/" + path "a" could answer for
    // host "x" + path ":80-/a"; the tuple keeps them apart.
    auto a = MakeSite(dir, "A", "port=80\nhost=*");
    auto v = MakeSite(dir, "V", "port=80\nhost=*\nroot=/app " + dir.Dir());
    HttpdHostPool::AddHost(a);
    HttpdHostPool::AddHost(v);
    // V wins with 110 for its virtual root against A's 100. Neither site is bound to an address,
    // so the local address 1 does not affect the match.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("h", "/app/x", 80, 1), v);
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("h:80-/app/x_1", "", 80, 1), a);
    // Repeats the first question after the look-alike one, to show that the first answer was not
    // overwritten.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("h", "/app/x", 80, 1), v);
}

TEST(HttpdHostPool, CacheIsBounded)
{
    PoolGuard guard;
    TempDir dir;
    auto a = MakeSite(dir, "A", "port=80\nhost=*");
    auto b = MakeSite(dir, "B", "port=80\nhost=bsite.com");
    HttpdHostPool::AddHost(a);
    HttpdHostPool::AddHost(b);
    const size_t limit = HttpdHostPool::kMaxCacheEntries;
    // Every number gives a host not seen before, so each look-up is a miss that asks for a new
    // entry, 50 more than the cache may hold.
    for (size_t i = 0; i < limit + 50; ++i) {
        std::string host = std::to_string(i);
        host.append(".com");
        ASSERT_EQ(HttpdHostPool::GetVirtualHost(host, "/", 80, kLocal1), a);
    }
    EXPECT_EQ(HttpdHostPool::CachedAnswers(), limit);
    // A miss on a full cache is still answered right.
    EXPECT_EQ(HttpdHostPool::GetVirtualHost("bsite.com", "/", 80, kLocal1), b);
    // Answering one more new host leaves the count at the limit.
    EXPECT_EQ(HttpdHostPool::CachedAnswers(), limit);
}

TEST(HttpdHostPool, SitePorts)
{
    PoolGuard guard;
    TempDir dir;
    HttpdHostPool::AddHost(MakeSite(dir, "a", "port=8080"));
    HttpdHostPool::AddHost(MakeSite(dir, "b", "port=8443\nusehttps=true"));
    HttpdHostPool::AddHost(MakeSite(dir, "c", "port=8080\nhost=c.com"));
    // Sites a and c share port 8080, which is listed once. The flag beside each port says whether
    // it uses HTTPS.
    auto ports = HttpdHostPool::GetSitePorts();
    // Sorted by port so that the comparison does not depend on the order in which the pool lists
    // them.
    std::sort(ports.begin(), ports.end(), [](auto& x, auto& y) { return x.Port < y.Port; });
    EXPECT_EQ(ports, (std::vector<HttpdHostPool::SitePort>{{8080, false}, {8443, true}}));
}
