// The URL map's per-thread memo: a thread's repeated URL is answered
// without the shared cache, yet a changed file is seen fresh on its next
// request, a vanished one is not served, and two maps (or a map made after
// another was dropped) never answer with each other's files.
#include "unit/httpd/TempDir.h"

#include "httpd/sites/HttpdUrlMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

using namespace QelHttpd;
namespace fs = std::filesystem;

namespace {

std::optional<RequestPathFields> Look(HttpdUrlMap& map, const std::string& path)
{
    RequestPathFields r;
    r.Path = path;
    bool slash = false;
    if (!map.TryGetTargetFilePathAndName(r, slash))
        return std::nullopt;
    return r;
}

}  // namespace

TEST(HttpdUrlMapMemo, ChangedFileIsFreshOnItsNextRequest)
{
    TempDir tmp;
    fs::create_directories(tmp.path / "www");
    tmp.Write("www/f.htm", "one");
    HttpdUrlMap map(tmp.Dir() + "www/", "/", std::nullopt);
    for (int i = 0; i < 3; ++i) {  // slow path, shared cache, memo
        const auto r = Look(map, "/f.htm");
        ASSERT_TRUE(r && r->PhysicalStat);
        EXPECT_EQ(r->PhysicalStat->Size, 3);
    }
    tmp.Write("www/f.htm", "longer");
    const auto changed = Look(map, "/f.htm");
    ASSERT_TRUE(changed && changed->PhysicalStat);
    EXPECT_EQ(changed->PhysicalStat->Size, 6);
}

TEST(HttpdUrlMapMemo, VanishedFileIsNotServedOnAnyThread)
{
    TempDir tmp;
    fs::create_directories(tmp.path / "www");
    tmp.Write("www/v.htm", "x");
    HttpdUrlMap map(tmp.Dir() + "www/", "/", std::nullopt);
    auto warm = [&map] {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(Look(map, "/v.htm"));
    };
    warm();
    std::thread(warm).join();
    fs::remove(tmp.path / "www/v.htm");
    EXPECT_FALSE(Look(map, "/v.htm"));
    std::thread([&map] { EXPECT_FALSE(Look(map, "/v.htm")); }).join();
}

TEST(HttpdUrlMapMemo, MapsNeverShareAnswers)
{
    TempDir tmp;
    for (const char* d : {"a", "b", "c"}) {
        fs::create_directories(tmp.path / d);
        tmp.Write(std::string(d) + "/i.htm", d);
    }
    auto first = std::make_unique<HttpdUrlMap>(tmp.Dir() + "a/", "/", std::nullopt);
    HttpdUrlMap second(tmp.Dir() + "b/", "/", std::nullopt);
    for (int i = 0; i < 3; ++i) {
        const auto a = Look(*first, "/i.htm");
        const auto b = Look(second, "/i.htm");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->PhysicalFile, tmp.Dir() + "a/i.htm");
        EXPECT_EQ(b->PhysicalFile, tmp.Dir() + "b/i.htm");
    }
    // A map made where the first one was (its memory may be reused) is
    // another map.
    first.reset();
    HttpdUrlMap third(tmp.Dir() + "c/", "/", std::nullopt);
    const auto c = Look(third, "/i.htm");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->PhysicalFile, tmp.Dir() + "c/i.htm");
}
