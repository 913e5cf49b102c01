/*
 * Checks how HttpdUrlMap turns request URLs into files and directories under a site root, and
 * which answers it remembers. Each test builds a fresh directory tree on disk, makes a map over it
 * from the root, a URL prefix and an optional list of index pages, and sends URLs through one of
 * its look-up methods. Expected paths are the root string plus a relative name and are compared as
 * exact text. The later tests also count cached entries and change the tree behind the map.
 */
#include "unit/httpd/TempDir.h"

#include "httpd/sites/HttpdUrlMap.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace QelHttpd;
namespace fs = std::filesystem;

namespace {

// <tmp>/www is the site root; <tmp>/www-private shares its name as a prefix.
struct Tree {
    TempDir tmp;
    // Ends in a slash, so the tests can append a relative name to it directly.
    std::string root;
    Tree()
    {
        root = tmp.Dir() + "www/";
        // www/plain gets no files, which gives a directory without an index page. The dot in sub.d
        // makes a directory look like a file with an extension.
        for (const char* d : {"www/dir", "www/app", "www/plain", "www-private", "www/sub.d"})
            fs::create_directories(tmp.path / d);
        // Both secret.txt files exist outside www, so a URL that got out of the root would find a
        // real file and fail the test instead of passing as a plain miss.
        for (const char* f : {"www/dir/Index.htm", "www/dir/default.html", "www/app/page.php", "www/a b.txt",
                              "www-private/secret.txt", "secret.txt", "www/sub.d/x.htm"})
            tmp.Write(f, "x");
    }
};

}  // namespace

TEST(HttpdUrlMap, TargetFiles)
{
    Tree t;
    HttpdUrlMap map(t.root, "/", std::nullopt);
    struct Case {
        const char* url;
        const char* file;  // relative to the root, "" = nothing found
        // The URL after decoding and with the index page added: "/a%20b.txt" gives "/a b.txt". A
        // ".." that stays inside the root is left in this text, although File is already resolved.
        const char* mappedUrl;
        // Set for an existing directory asked for without its final slash. "/plain/" has the
        // slash, so it reports false even though no file is found.
        bool dirWithoutSlash;
    } const cases[] = {
        {"/dir", "", "", true},
        {"/dir/", "dir/Index.htm", "/dir/Index.htm", false},  // built-in order: Index.htm first
        {"/plain/", "", "", false},
        {"/a%20b.txt", "a b.txt", "/a b.txt", false},
        {"/app/page.php", "app/page.php", "/app/page.php", false},
        {"/missing.htm", "", "", false},
        {"/../www-private/secret.txt", "", "", false},
        {"/%2e%2e/www-private/secret.txt", "", "", false},
        {"/..\\secret.txt", "", "", false},
        {"/dir/../../secret.txt", "", "", false},
        {"/dir/../app/page.php", "app/page.php", "/dir/../app/page.php", false},
    };
    for (const auto& c : cases) {
        auto found = map.TargetFilePathAndName(c.url);
        // An empty expected name must compare with an empty string, not with the bare root.
        EXPECT_EQ(found.File, *c.file ? t.root + c.file : "") << c.url;
        EXPECT_EQ(found.MappedUrl, c.mappedUrl) << c.url;
        EXPECT_EQ(found.DirectoryWithoutSlash, c.dirWithoutSlash) << c.url;
    }
}

TEST(HttpdUrlMap, MapPathKeepsInsideTheRoot)
{
    Tree t;
    HttpdUrlMap map(t.root, "/v/", std::nullopt);
    // The prefix "/v/" is taken off before the rest is resolved against the root. What counts is
    // where the path ends: "x/../../www/app" steps out of www and back in, so it maps to app,
    // while "../www-private" ends in the sibling and is refused. Comparing with the root but
    // without its final slash would let that sibling through.
    struct Case {
        const char* url;
        std::optional<std::string> path;
        bool dir;
    } const cases[] = {
        {"", t.root, true},
        {"/v", t.root, true},
        {"/v/", t.root, true},
        {"/v/dir", t.root + "dir", true},
        {"/v/dir/", t.root + "dir/", true},
        {"/v/dir/..", t.root, true},
        {"/v/..", std::nullopt, false},
        {"/v/../www-private", std::nullopt, false},
        {"/v/x/../../www/app", t.root + "app", true},
    };
    for (const auto& c : cases) {
        auto mapped = map.MapPath(c.url);
        // Stops the test on a mismatch, so the expected path below is dereferenced only when it
        // holds a value.
        ASSERT_EQ(mapped.has_value(), c.path.has_value()) << c.url;
        if (mapped) {
            EXPECT_EQ(mapped->Path, *c.path) << c.url;
            EXPECT_EQ(mapped->IsDirectory, c.dir) << c.url;
        }
    }
}

TEST(HttpdUrlMap, IndexPagesOfTheSite)
{
    Tree t;
    // The given list replaces the built-in order: home.htm is not in www/dir, so default.html is
    // served although Index.htm is there too.
    HttpdUrlMap own(t.root, "/", std::vector<std::string>{"home.htm", "default.html"});
    EXPECT_EQ(own.TargetFilePathAndName("/dir/").File, t.root + "dir/default.html");
}

TEST(HttpdUrlMap, PathInfoAndUrlCache)
{
    Tree t;
    HttpdUrlMap map(t.root, "/", std::nullopt);
    struct Case {
        const char* path;
        bool found;
        const char* file;
        const char* mapped;
        // What is left of the URL after the part that names an existing file;
        // "/app/page.php/extra/info" is split behind page.php.
        const char* pathInfo;
        bool dirWithoutSlash;
    } const cases[] = {
        {"/app/page.php/extra/info", true, "app/page.php", "/app/page.php", "/extra/info", false},
        {"/app/page.php", true, "app/page.php", "/app/page.php", "", false},
        {"/sub.d/x.htm", true, "sub.d/x.htm", "/sub.d/x.htm", "", false},
        {"/sub.d", false, "", "", "", true},
        {"/app/nope.php/x", false, "", "", "", false},
        {"", false, "", "", "", false},
    };
    for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
        for (const auto& c : cases) {
            RequestPathFields r;
            r.Path = c.path;
            // Starts as true, so the cases that expect false pass only if the call itself clears
            // it.
            bool dirWithoutSlash = true;
            EXPECT_EQ(map.TryGetTargetFilePathAndName(r, dirWithoutSlash), c.found) << c.path;
            EXPECT_EQ(dirWithoutSlash, c.dirWithoutSlash) << c.path;
            if (c.found) {
                EXPECT_EQ(r.PhysicalFile, t.root + c.file) << c.path;
                EXPECT_EQ(r.MappedPath, c.mapped) << c.path;
                EXPECT_EQ(r.PathInfo, c.pathInfo) << c.path;
            }
        }
    }
    // Only the three URLs that led to a file are kept; the three misses leave nothing, even after
    // two rounds.
    EXPECT_EQ(map.CachedUrls(), 3u);

    // A vanished file drops its entry; a file that appears is found.
    fs::remove(t.root + "app/page.php");
    RequestPathFields gone;
    gone.Path = "/app/page.php";
    bool d = false;
    EXPECT_FALSE(map.TryGetTargetFilePathAndName(gone, d));
    RequestPathFields later;
    later.Path = "/later.htm";
    EXPECT_FALSE(map.TryGetTargetFilePathAndName(later, d));
    // The look-up before this one missed. Had that miss been cached, the new file would stay
    // hidden from the next call.
    t.tmp.Write("www/later.htm", "x");
    EXPECT_TRUE(map.TryGetTargetFilePathAndName(later, d));
}

TEST(HttpdUrlMap, CachesAreBoundedAndKeepNoMisses)
{
    Tree t;
    HttpdUrlMap map(t.root, "/", std::nullopt);
    // A missing path inside the root still maps to a value, just not to a directory, so the arrow
    // has something to point at.
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(map.MapPath("/missing" + std::to_string(i))->IsDirectory);
    EXPECT_EQ(map.CachedPaths(), 0u);

    const size_t limit = HttpdUrlMap::kMaxCacheEntries;
    // Each number makes a new URL, yet all of them resolve to the existing www/dir, so every one
    // is a cacheable answer under its own key.
    for (size_t i = 0; i < limit + 20; ++i)
        ASSERT_TRUE(map.MapPath("/dir/" + std::to_string(i) + "/..")->IsDirectory);
    // The count stops exactly at the limit. A cache that was emptied when full would hold only the
    // last 20 entries here.
    EXPECT_EQ(map.CachedPaths(), limit);
    // Still answered once full.
    EXPECT_EQ(map.MapPath("/app")->Path, t.root + "app");
}
