/*
 * Checks the request filter and the cache that remembers its verdicts. The filter has an uncached
 * entry, ParseBadRequest, and a cached one, IsBadRequest; the rule tables ask both and require the
 * same answer. Further tests drive a cache of their own to pin what happens on hash collisions, at
 * its bounds and with overlong requests, and the keyed hash is compared with known values. The
 * cache behind IsBadRequest is shared by the tests of one process, so tests that depend on its
 * state use texts of their own or compare counts relatively.
 */
#include "httpd/base/KeyedHash.h"
#include "httpd/security/RequestSecurityModule.h"
#include "httpd/security/SecurityVerdictCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

using QelHttpd::KeyedHash;
using QelHttpd::RequestSecurityModule;
using QelHttpd::SecurityRequest;
using QelHttpd::SecurityVerdictCache;
using namespace std::literals;

namespace {

// A request as the filter sees it, and whether it must be refused. The query setting belongs to
// the input: it can change the verdict for otherwise equal texts.
struct Case {
    std::string_view method, path, query, forwardedFor;
    bool checkQuery, bad;
};

// Asks for each verdict three times: once straight from the rules, then twice through the cache,
// so that both the answer that fills an entry and the one read back are compared with the table.
void ExpectVerdicts(std::initializer_list<Case> cases)
{
    for (const auto& c : cases) {
        // The expectations below sit in a shared helper and would report the same place for every
        // row; the trace names the row that failed.
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " ? " + std::string(c.query) + " | " +
                     std::string(c.forwardedFor) + (c.checkQuery ? " (query checked)" : ""));
        EXPECT_EQ(RequestSecurityModule::ParseBadRequest(c.method, c.path, c.query, c.forwardedFor, c.checkQuery),
                  c.bad);
        // The cached answer is the same, first and second time.
        EXPECT_EQ(RequestSecurityModule::IsBadRequest(c.method, c.path, c.query, c.forwardedFor, c.checkQuery), c.bad);
        EXPECT_EQ(RequestSecurityModule::IsBadRequest(c.method, c.path, c.query, c.forwardedFor, c.checkQuery), c.bad);
    }
}

}  // namespace

// Paths are decoded before the rules look at them: "/%2Egit/config" is refused as "/.git/config",
// and "%43ONFIG" counts as "config" in any case. The harmless rows matter as much as the others,
// since they keep the rules from spreading: "/.well-known/" passes though it starts with a dot,
// and "/a.aspx" passes though "/Global.asax" does not.
TEST(RequestSecurityModule, PathRules)
{
    ExpectVerdicts({
        {"GET", "/index.html", "", "", true, false},
        {"GET", "/a b/c+d.txt", "", "", true, false},
        {"GET", "/.well-known/acme-challenge/x", "", "", true, false},
        {"GET", "/.env", "", "", true, true},                     // hidden file
        {"GET", "/%2Egit/config", "", "", true, true},            // decoded first
        {"GET", "/?x", "", "", true, false},
        {"GET", "?x", "", "", true, true},
        {"GET", "/a\nb", "", "", true, true},
        {"GET", "/a`id`", "", "", true, true},
        {"GET", "/%0a", "", "", true, true},
        {"GET", "/x/index.php;.jpg", "", "", true, true},
        {"GET", "/a;wget http", "", "", true, true},
        {"GET", "/a;wget+http", "", "", true, true},              // '+' is a blank here
        {"GET", "/a+wget+http", "", "", true, false},             // the class holds ';', '|', '\\' and 's'
        {"GET", "/${jndi:x}", "", "", true, true},
        {"GET", "/%24%7Bjndi%7D", "", "", true, true},
        {"GET", "/x'+or+'1", "", "", true, true},
        {"GET", "/a'\"b", "", "", true, true},
        {"GET", "/x/(#a)", "", "", true, true},
        {"GET", "/RESPONSE.WRITE(1)", "", "", true, true},        // expressions ignore case
        {"GET", "/a/eval(chr(65))", "", "", true, true},
        {"GET", "/x/javascript:alert", "", "", true, true},
        {"GET", "/x%3C/script%3E", "", "", true, true},
        {"GET", "/x%3C/%53CRIPT%3E", "", "", true, true},         // escaped capitals too
        {"GET", "/x/<!--", "", "", true, true},
        {"GET", "/_vti_bin/shtml.exe", "", "", true, true},
        {"GET", "/_VTI_AUT/author.dll", "", "", true, true},
        {"GET", "/a{@print(1)", "", "", true, true},
        {"GET", "/x/FILE:/etc", "", "", true, true},
        {"GET", "/web.config", "", "", true, true},               // protected extensions
        {"GET", "/Global.asax", "", "", true, true},
        {"GET", "/web.%43ONFIG", "", "", true, true},
        {"GET", "/a.ism", "", "", true, true},
        {"GET", "/a.ISMV", "", "", true, true},
        {"GET", "/a.aspx", "", "", true, false},
    });
}

// A quote in the forwarded address counts only from its third character on: "1.'1.1.1" is refused,
// "1'1.1.1" is not, and the query setting makes no difference to that. The query is judged only
// when checking is on, it has at least five characters, and the request is not a GET or HEAD for a
// static file. It is decoded once, so "1%2520and%25201" is searched as "1%20and%201".
TEST(RequestSecurityModule, ForwardedForAndQueryRules)
{
    ExpectVerdicts({
        {"GET", "/a", "", "1.1.1.1'", true, true},
        {"GET", "/a", "", "1.1.1.1'", false, true},
        {"GET", "/a", "", "'1.1.1.1", true, false},
        {"GET", "/a", "", "1'1.1.1", true, false},
        {"GET", "/a", "", "1.'1.1.1", true, true},
        {"GET", "/a.php", "id=1'", "", true, true},
        {"GET", "/a.php", "id=1'", "", false, false},
        {"GET", "/a.php", "id'", "", true, false},                // shorter than 5
        {"GET", "/style.css", "id=1'", "", true, false},          // GET of a static file
        {"HEAD", "/style.css", "id=1'", "", true, false},         // and its HEAD, which gets GET's head
        {"POST", "/style.css", "id=1'", "", true, true},
        {"GET", "/a.aspx", "x=%3Cscript%3E", "", true, true},
        {"GET", "/a.aspx", "x=%3CSCRIPT%3E", "", true, true},
        {"GET", "/a.aspx", "x=<script>", "", true, true},
        {"GET", "/a.aspx", "x=1+union+select+1", "", true, true},
        {"GET", "/a.aspx", "x=1%2520and%25201", "", true, true},  // "%20" left by decoding
        {"GET", "/a.aspx", "q=/*!SELECT*/", "", true, true},
        {"GET", "/a.aspx", "q=$_GET[x]", "", true, true},
        {"GET", "/a.aspx", "q=c:\\windows\\x", "", true, true},
        {"GET", "/a.aspx", "q=x authority\\network y", "", true, true},
        {"GET", "/a.aspx", "q=import java.io.FileOutputStream;", "", true, true},
        {"GET", "/a.aspx", "q=rand()", "", true, true},
        {"GET", "/a.aspx", "q=1 varchar(20", "", true, true},
        {"GET", "/a.aspx", "f=/etc/hosts", "", true, true},
        {"GET", "/a.aspx", "f=/WEB-INF/web.xml", "", true, true},
        {"GET", "/a.aspx", "arrs1[]=1&arrs2[]=2", "", true, true},
        {"GET", "/a.aspx", "c=chmod 777 x;", "", true, true},
        {"GET", "/a.aspx", "m=match1:{", "", true, true},
        {"GET", "/a.aspx", "c=1;curl http", "", true, true},
        {"GET", "/a.aspx", "c=x -O y", "", true, true},
        {"GET", "/a.aspx", "v=${x}", "", true, true},
        {"GET", "/a.aspx", "v=${x", "", true, false},
        {"GET", "/a.aspx", "x=phpinfo()", "", true, true},
        {"GET", "/a.aspx", "page=2&sort=name", "", true, false},
        {"GET", "/a.aspx", "q=hello+world&lang=en", "", true, false},
        {"GET", "/a.aspx", "q=%E4%BD%A0%E5%A5%BD", "", true, false},
    });
}

// "%00" decodes to a NUL character. Expressions and substring searches must both work by length,
// because one that stopped at the NUL would see only "x=". The "%00abc" row shows that a NUL in a
// query is no reason for refusal by itself.
TEST(RequestSecurityModule, NulInQueryDoesNotHideWhatFollows)
{
    ExpectVerdicts({
        {"GET", "/a.aspx", "x=%00<script>", "", true, true},
        {"GET", "/a.aspx", "x=%00%3Cscript%3E", "", true, true},
        {"GET", "/a.aspx", "x=%00rand()", "", true, true},         // an expression
        {"GET", "/a.aspx", "x=%00/etc/passwd", "", true, true},    // a substring
        {"GET", "/a.aspx", "x=%00abc", "", true, false},
        {"GET", "/a%00/.env", "", "", true, true},                 // and in a path
    });
}

TEST(RequestSecurityModule, CacheKeepsRequestsApartWhoseJoinedTextsAgree)
{
    // Joined with '-', both read "GET-/p-aaaaa-1.1.1.1'-".
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", "/p", "aaaaa", "1.1.1.1'", false));
    // The quote now sits in the query, which is not checked here, so the request passes. An entry
    // found by joined text would wrongly hand out the verdict stored just before.
    EXPECT_FALSE(RequestSecurityModule::IsBadRequest("GET", "/p", "aaaaa-1.1.1.1'", "", false));
    // And in the other order, with fresh texts.
    EXPECT_FALSE(RequestSecurityModule::IsBadRequest("GET", "/q-x", "aaaaa", "", true));
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", "/q", "x-aaaaa", "1.2.3.4'", true));

    // The check-query setting is part of the request.
    EXPECT_FALSE(RequestSecurityModule::IsBadRequest("GET", "/s.php", "id=2'", "", false));
    // One text is asked with the setting off and then on, the next with it on and then off.
    // Whichever verdict is stored first, it may not answer for the other setting.
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", "/s.php", "id=2'", "", true));
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", "/t.php", "id=3'", "", true));
    EXPECT_FALSE(RequestSecurityModule::IsBadRequest("GET", "/t.php", "id=3'", "", false));
}

TEST(RequestSecurityModule, SecondRequestIsAnsweredFromTheCache)
{
    // Earlier tests in the same process may have left entries behind, so only the difference from
    // this count is meaningful. The path must be one that no other test asks about, or the first
    // ask would add nothing.
    size_t before = RequestSecurityModule::CachedVerdicts();
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", "/.cached", "", "", true));
    EXPECT_EQ(RequestSecurityModule::CachedVerdicts(), before + 1);
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", "/.cached", "", "", true));
    EXPECT_EQ(RequestSecurityModule::CachedVerdicts(), before + 1);
}

// The hash only finds the place; the stored request must still be compared field by field before
// its verdict is used. A constant hash puts every request in the same place to prove that.
TEST(SecurityVerdictCache, EveryHashCollidingStillGivesEachRequestItsOwnVerdict)
{
    SecurityVerdictCache cache([](const SecurityRequest&) -> uint64_t { return 7; });
    // Neighbours differ in a single respect: the query setting, where the text is divided between
    // path and query, which field holds the "b", or the method.
    SecurityRequest requests[] = {
        {"GET", "/a", "b", "", false},
        {"GET", "/a", "b", "", true},
        {"GET", "/ab", "", "", false},
        {"GET", "/a", "", "b", false},
        {"GETX", "/a", "b", "", false},
    };
    // A hash value has room for one request, so before the i-th store only request i - 1 can be
    // found. At i = 2, for example, just j = 1 has a verdict; at i = 0 the cache is still empty.
    for (size_t i = 0; i < std::size(requests); ++i) {
        for (size_t j = 0; j < std::size(requests); ++j)
            EXPECT_EQ(cache.Find(requests[j], 7).has_value(), j == i - 1 && i > 0) << i << "," << j;
        // Verdicts alternate between true and false, so an answer taken from the preceding request
        // would be wrong and noticed.
        ASSERT_TRUE(cache.Store(requests[i], 7, i % 2 == 0, 200ms));
        EXPECT_EQ(cache.Find(requests[i], 7), i % 2 == 0);
    }
    EXPECT_EQ(cache.Count(), 1u);
}

// The cache has two bounds, on entries and on stored bytes. Reaching one drops everything at once;
// no single entries are picked out for removal.
TEST(SecurityVerdictCache, EmptiedOnceItHoldsMoreThanItsBound)
{
    SecurityVerdictCache cache;
    std::string path = "/p";
    // The loop runs up to and including MaxEntries and thus stores one more than the bound. That
    // is still allowed: the cache is emptied by the next store, not by the one that goes over.
    for (size_t i = 0; i <= SecurityVerdictCache::MaxEntries; ++i) {
        std::string query = std::to_string(i);
        SecurityRequest request{"GET", path, query, "", false};
        ASSERT_TRUE(cache.Store(request, cache.Hash(request), false, 200ms));
    }
    EXPECT_EQ(cache.Count(), SecurityVerdictCache::MaxEntries + 1);
    SecurityRequest next{"GET", path, "next", "", false};
    // This store finds the cache above its bound and empties it first, then adds its own request,
    // which is why exactly one entry is left and can be found.
    ASSERT_TRUE(cache.Store(next, cache.Hash(next), true, 200ms));
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.Find(next, cache.Hash(next)), true);

    // Long texts are bounded by their bytes: the longest kept, until the
    // cache is emptied.
    std::string big(SecurityVerdictCache::MaxStoredText - 3 - path.size(), 'x');
    // Method, path and query together come to exactly this length: 3 for "GET", the path, and the
    // rest filled with "x". That is the longest text the cache still keeps.
    const size_t perEntry = SecurityVerdictCache::MaxStoredText;
    const size_t fit = SecurityVerdictCache::MaxKeyBytes / perEntry;
    // The byte bound has to be reached before the entry bound, or the loop below would test the
    // wrong one.
    ASSERT_LT(fit, SecurityVerdictCache::MaxEntries);
    size_t most = 0;
    for (size_t i = 0; i <= fit + 1; ++i) {
        std::string query = big;
        // Writing the counter over the first bytes makes each query different without changing its
        // length. Equal queries would share one entry and the cache would never fill.
        std::memcpy(query.data(), &i, sizeof i);
        SecurityRequest request{"GET", path, query, "", false};
        ASSERT_TRUE(cache.Store(request, cache.Hash(request), false, 200ms));
        // Holds after every store, so the cache must make room before it goes over its byte bound,
        // unlike the entry bound, which may be passed by one.
        ASSERT_LE(cache.Count() * perEntry, SecurityVerdictCache::MaxKeyBytes);
        most = std::max(most, cache.Count());
    }
    // The highest count must come within one of what fits. A cache that emptied itself far too
    // early would satisfy the upper bound and fail here.
    EXPECT_GE(most, fit - 1);
}

// A path one character longer than the limit is already too long without the method. Such a
// request is judged each time and takes no room in the cache.
TEST(SecurityVerdictCache, KeepsNoRequestLongerThanItsBound)
{
    SecurityVerdictCache cache;
    std::string path = "/" + std::string(SecurityVerdictCache::MaxStoredText, 'a');
    SecurityRequest request{"GET", path, "", "", false};
    // Storing still reports success, so true does not mean that the verdict can be found
    // afterwards.
    ASSERT_TRUE(cache.Store(request, cache.Hash(request), true, 200ms));
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_FALSE(cache.Find(request, cache.Hash(request)).has_value());
    // The filter still judges it on every ask.
    EXPECT_FALSE(RequestSecurityModule::IsBadRequest("GET", path, "", "", false));
    // The offending part stands at the very end, behind more text than the cache would keep. It is
    // refused only if the whole path is judged, not a shortened copy, and the plain long path must
    // still pass afterwards.
    EXPECT_TRUE(RequestSecurityModule::IsBadRequest("GET", path + "/.x", "", "", false));
    EXPECT_FALSE(RequestSecurityModule::IsBadRequest("GET", path, "", "", false));
}

TEST(KeyedHash, KnownAnswersAndFieldBoundaries)
{
    // The reference vectors: key 00..0f, messages 00..(n-1).
    auto reference = [](size_t length) {
        // The key bytes 00 to 0f are read as two little-endian words: 00..07 become
        // 0x0706050403020100 and 08..0f become 0x0f0e0d0c0b0a0908.
        uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
        KeyedHash hash(k0, k1);
        std::string message;
        for (size_t i = 0; i < length; ++i)
            message.push_back(static_cast<char>(i));
        // The result may not depend on how the input is cut up. Length 15 is fed as 7 and 8 bytes,
        // length 63 as 31 and 32, so the second piece starts in the middle of a word.
        hash.Add(std::string_view(message).substr(0, length / 2));  // fed in two pieces
        hash.Add(std::string_view(message).substr(length / 2));
        return hash.Finish();
    };
    // At length 0 both pieces are empty, and the value comes from the key and the finishing steps
    // alone.
    EXPECT_EQ(reference(0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(reference(15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(reference(63), 0x958a324ceb064572ULL);

    // Joined with "-", both requests read "GET-/a-b-c-". Their hashes differ only if the hash also
    // takes in where each field ends.
    SecurityRequest a{"GET", "/a-b", "c", "", false};
    SecurityRequest b{"GET", "/a", "b-c", "", false};
    EXPECT_NE(SecurityVerdictCache::KeyedHashOf(a), SecurityVerdictCache::KeyedHashOf(b));
    // Hashing the same contents twice has to give the same value within a process, or a stored
    // verdict could never be found again.
    EXPECT_EQ(SecurityVerdictCache::KeyedHashOf(a), SecurityVerdictCache::KeyedHashOf(SecurityRequest(a)));
}

// A thread asking about the same request again gets the same verdict;
// alternating requests keep their own, whichever field tells them apart.
TEST(RequestSecurityModule, RepeatedAndAlternatingRequestsKeepTheirVerdicts)
{
    const struct {
        std::string_view method, path, query, forwardedFor;
        bool checkQuery;
    } requests[] = {
        {"GET", "/index.html", "", "", true},
        {"GET", "/index.html", "a=<script>alert(1)</script>", "", true},
        {"GET", "/index.html", "a=<script>alert(1)</script>", "", false},
        {"GET", "/phpinfo().php", "", "", true},
    };
    // Holds the verdicts given by the rules without the cache. The test writes down no expected
    // values of its own; it only demands that the cached answers agree with these.
    bool first[std::size(requests)];
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        const auto& r = requests[i];
        first[i] = RequestSecurityModule::ParseBadRequest(r.method, r.path, r.query, r.forwardedFor, r.checkQuery);
    }
    // Each round asks every request twice in a row before moving on, which covers an immediate
    // repeat as well as a return to a request after three others. The second and third requests
    // differ in nothing but the query setting.
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < std::size(requests); ++i)
            for (int again = 0; again < 2; ++again) {
                const auto& r = requests[i];
                EXPECT_EQ(RequestSecurityModule::IsBadRequest(r.method, r.path, r.query, r.forwardedFor, r.checkQuery),
                          first[i])
                    << i;
            }
}
