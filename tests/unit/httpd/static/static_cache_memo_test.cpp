// The static-file cache's per-thread memo: a thread's remembered entry is
// used only under the tag the request asks for and while the shared cache
// would still hold it; two caches never answer with each other's entries.
#include "httpd/static/StaticFileBuffer.h"
#include "httpd/static/StaticFileCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace QelHttpd::Httpd;

namespace {

struct ManualCache {
    std::shared_ptr<int64_t> nowMsec = std::make_shared<int64_t>(2'000'000);
    StaticFileCache cache{[now = nowMsec] { return *now; }};

    void SetSeconds(int64_t s) { *nowMsec = s * 1000; }
    int64_t Seconds() const { return *nowMsec / 1000; }
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const StaticFileCache::Entry& e) { return e ? std::string(e->data.begin(), e->data.end()) : ""; }

}  // namespace

TEST(StaticFileCacheMemo, ChangedFileIsFreshOnEveryThread)
{
    ManualCache m;
    m.cache.Add("9-1", "/f", "txt", 1, 9, Bytes("123456789"), "/f");
    std::thread([&m] {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Text(m.cache.Get("/f", "9-1")), "123456789");
    }).join();
    // The file changed: its new tag finds the old entry stale, and the new
    // content is cached.
    EXPECT_EQ(m.cache.Get("/f", "a-2"), nullptr);
    m.cache.Add("a-2", "/f", "txt", 2, 10, Bytes("abcdefghij"), "/f");
    std::thread([&m] {
        EXPECT_EQ(Text(m.cache.Get("/f", "a-2")), "abcdefghij");
        EXPECT_EQ(Text(m.cache.Get("/f", "a-2")), "abcdefghij");
    }).join();
}

TEST(StaticFileCacheMemo, AgedEntryIsNotServedFromTheMemo)
{
    ManualCache m;
    const int64_t t = m.Seconds();
    m.cache.Add("9-1", "/old", "txt", 1, 9, Bytes("123456789"), "/old");
    EXPECT_NE(m.cache.Get("/old", "9-1"), nullptr);  // remembered by this thread
    m.SetSeconds(t + 500);
    m.cache.Add("9-2", "/young", "txt", 1, 9, Bytes("987654321"), "/young");
    m.SetSeconds(t + 650);
    m.cache.CheckTimeout();
    EXPECT_EQ(m.cache.Count(), 1);
    EXPECT_EQ(m.cache.Get("/old", "9-1"), nullptr);
    EXPECT_EQ(Text(m.cache.Get("/young", "9-2")), "987654321");
}

TEST(StaticFileCacheMemo, CachesNeverShareEntries)
{
    auto first = std::make_unique<ManualCache>();
    ManualCache second;
    first->cache.Add("9-1", "/same", "txt", 1, 9, Bytes("111111111"), "/same");
    second.cache.Add("9-1", "/same", "txt", 1, 9, Bytes("222222222"), "/same");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Text(first->cache.Get("/same", "9-1")), "111111111");
        EXPECT_EQ(Text(second.cache.Get("/same", "9-1")), "222222222");
    }
    first.reset();
    ManualCache third;  // may take the first one's memory: still another cache
    EXPECT_EQ(third.cache.Get("/same", "9-1"), nullptr);
    third.cache.Add("9-1", "/same", "txt", 1, 9, Bytes("333333333"), "/same");
    EXPECT_EQ(Text(third.cache.Get("/same", "9-1")), "333333333");
}
