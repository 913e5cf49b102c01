// The URL map's path-info walk against the plain reading of it: for each
// dot from the last, map the prefix up to the next '/' on its own; a folder
// ends the search, a file is the answer.
#include "unit/httpd/TempDir.h"

#include "common/MyHttpUtility.h"
#include "httpd/sites/HttpdUrlMap.h"
#include "httpd/sites/MappedPathLevels.h"

#include "unit/SanitizerSlowdown.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>

using namespace QelHttpd;
namespace fs = std::filesystem;

namespace {

// Finds path info the slow, obvious way and fills the same request fields as TryParsePathInfo, so
// the two can be compared. For /x.php/a the prefix /x.php is a file, and /a is left as the path
// info.
bool ReferenceWalk(HttpdUrlMap& map, RequestPathFields& request)
{
    std::string path = request.Path.find('%') != std::string::npos
                           ? QelCommon::MyHttpUtility::UrlDecode(request.Path)
                           : request.Path;
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto firstDot = path.find('.');
    // Path info needs a slash somewhere after a dot; without one there is nothing to split off.
    if (firstDot == std::string::npos || path.find('/', firstDot) == std::string::npos)
        return false;
    auto whole = map.MapPath(path);
    if (!whole)
        return false;
    if (whole->IsDirectory) {
        // The decoded path is written back even though the answer is false, and the comparison
        // expects the same side effect from the map.
        request.Path = path;
        return false;
    }
    // The test for 0 is needed because dot - 1 would wrap to npos, and rfind would start again
    // from the last dot without end.
    for (auto dot = path.rfind('.'); dot != std::string::npos;
         dot = dot == 0 ? std::string::npos : path.rfind('.', dot - 1)) {
        const auto slash = path.find('/', dot);
        if (slash == std::string::npos)
            continue;
        std::string prefix = path.substr(0, slash);
        auto mapped = map.MapPath(prefix);
        // A folder ends the search outright; dots further left are not tried.
        if (!mapped || mapped->IsDirectory)
            return false;
        // The assignment inside the condition also clears the stat of a prefix that was not found,
        // before the next dot is tried.
        if ((request.PhysicalStat = FileStat::Of(mapped->Path))) {
            request.PhysicalFile = mapped->Path;
            request.MappedPath = std::move(prefix);
            request.PathInfo = path.substr(slash);
            return true;
        }
    }
    return false;
}

// <tmp>/www is the root: folders dir.d, dir.d/sub, a.b, a.b/c.d, d, app;
// files x.php, plain.txt, dir.d/page.php, a.b/x.php, a.b/c.d/e.php,
// d/e.f.g, app/page.php; a pipe, and links to a folder and to a file.
struct Tree {
    TempDir tmp;
    std::string root;
    Tree()
    {
        root = tmp.Dir() + "www/";
        // The name www-private begins like the root www, so a check that compared prefixes without
        // the closing slash would let /../www-private/s.php/y out of the root.
        for (const char* d : {"www/dir.d/sub", "www/a.b/c.d", "www/d", "www/app", "www-private"})
            fs::create_directories(tmp.path / d);
        for (const char* f : {"www/x.php", "www/plain.txt", "www/dir.d/page.php", "www/a.b/x.php", "www/a.b/c.d/e.php",
                              "www/d/e.f.g", "www/app/page.php", "www-private/s.php"})
            tmp.Write(f, "x");
        ::mkfifo((root + "pipe.x").c_str(), 0600);
        fs::create_directory_symlink(root + "dir.d", root + "link.d");
        fs::create_symlink(root + "x.php", root + "flink.php");
    }
};

std::string Repeated(std::string_view piece, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The list is built on the first call and shared afterwards. It mixes dot segments, encoded and
// doubled slashes, links, a pipe and a NUL byte.
const std::vector<std::string>& Paths()
{
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> list = {
            "/dir.d/none.php/x", "/dir.d/page.php/x", "/dir.d/page.php/", "/dir.d/page.php",
            "/dir.d/page.php/a/b.c/d", "/dir.d/sub/x.php/y", "/dir.d/./page.php/x", "/dir.d/../x.php/y",
            "/x.php/a", "/x.php/.", "/x.php/./", "/x.php/..", "/x.php/../", "/x.php/../x.php/z",
            "/nope/../x.php/y", "/nope.d/../x.php/y", "/a.b/x.php/y", "/a.b/c.d/e.php/f", "/a.b/c.d/none.php/f",
            "/a.b/c.d/", "/a.b/c.d", "/a.b/../a.b/x.php/q", "/../www/x.php/y", "/../www-private/s.php/y",
            "/%2e%2e/www/x.php/y", "/x.php%2Fa/b", "/x.php\\a/b", "/a.b./c", "/./x.php/y", "/.x/y", "x.php/y",
            "/d/e.f.g/h", "/d/e.f.g.h/i", "/d/e.f.g/h.i/j", "/pipe.x/y", "/link.d/page.php/x", "/flink.php/x",
            "/x.php//y", "//x.php/y", "/x.php/%00/y", "/x%00.php/y", "/plain.txt/x", "/dir.d.x/y", "/a.a.a.a/x",
            "/...", "/.../x", "/../../x.php/y", "/dir.d/page.php/../../x.php/y", "/./", "/a.b/./", "/a.b/..",
            "/a.b/../", "/app/page.php/extra/info", "/app/../dir.d/page.php/x.y/z", "/x.php/a.b/c.d/e",
            "/dir.d/sub/../page.php/i", "/dir.d/sub/./../../a.b/c.d/e.php/f",
        };
        list.push_back(Repeated("/aaa.b", 1000) + "/x");
        // All these dots lie in one segment, so each of them leads to the same next slash and the
        // same prefix.
        list.push_back("/a" + Repeated(".a", 2999) + "/x");
        list.push_back("/x.php" + Repeated("/a.b", 1000));
        // Climbs far above the root before coming back down to the file.
        list.push_back("/a.b" + Repeated("/..", 1000) + "/x.php/y");
        list.push_back(Repeated("/a.b/c.d", 500) + "/e.php/f");
        return list;
    }();
    return paths;
}

// Two separate maps are used so that nothing cached by one can answer for the other.
void ExpectSameAsReference(const Tree& t, const std::string& virtualRoot, const std::string& path)
{
    HttpdUrlMap map(t.root, virtualRoot, std::nullopt);
    HttpdUrlMap reference(t.root, virtualRoot, std::nullopt);
    RequestPathFields walked, expected;
    walked.Path = expected.Path = path;
    // Some paths run to thousands of characters, so the message shows only the first 80.
    const std::string shown = virtualRoot + " " + path.substr(0, 80);
    // A failed ASSERT leaves only this helper; the calling test goes on with the next path.
    ASSERT_EQ(map.TryParsePathInfo(walked), ReferenceWalk(reference, expected)) << shown;
    EXPECT_EQ(walked.Path, expected.Path) << shown;
    EXPECT_EQ(walked.PhysicalFile, expected.PhysicalFile) << shown;
    EXPECT_EQ(walked.MappedPath, expected.MappedPath) << shown;
    EXPECT_EQ(walked.PathInfo, expected.PathInfo) << shown;
    EXPECT_EQ(walked.PhysicalStat.has_value(), expected.PhysicalStat.has_value()) << shown;
}

// CPU time of this thread alone, so other load on the machine does not count against the limit.
double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

// Each path is tried under the root "/", below the virtual root /v/, and once more without that
// prefix, where most lie outside it.
TEST(HttpdUrlMapPathInfo, SameAnswersAsMappingEachPrefix)
{
    Tree t;
    for (const std::string& path : Paths()) {
        ExpectSameAsReference(t, "/", path);
        ExpectSameAsReference(t, "/v/", "/v" + path);
        ExpectSameAsReference(t, "/v/", path);
    }
    // Paths that nearly match the virtual root, such as /vx.php/y without its slash.
    for (const char* path : {"/vx.php/y", "/v.php/a", "v/x.php/y", "/v/x.php", "/v.x/", "/v/../x.php/y", "/v/a.b/"})
        ExpectSameAsReference(t, "/v/", path);
}

TEST(HttpdUrlMapPathInfo, FolderEndsTheSearchAndFileBelowOneIsFound)
{
    Tree t;
    HttpdUrlMap map(t.root, "/", std::nullopt);
    RequestPathFields none;
    // The file none.php does not exist, and the dot before it leads to the folder dir.d, which
    // ends the search.
    none.Path = "/dir.d/none.php/x";
    EXPECT_FALSE(map.TryParsePathInfo(none));
    RequestPathFields page;
    page.Path = "/dir.d/page.php/x";
    ASSERT_TRUE(map.TryParsePathInfo(page));
    EXPECT_EQ(page.PhysicalFile, t.root + "dir.d/page.php");
    EXPECT_EQ(page.MappedPath, "/dir.d/page.php");
    EXPECT_EQ(page.PathInfo, "/x");
    ASSERT_TRUE(page.PhysicalStat);
    EXPECT_EQ(page.PhysicalStat->Size, 1);
}

// Long paths with many dots cost a handful of looks, not one per dot.
TEST(HttpdUrlMapPathInfo, LongDottedPathsAreWalkedQuickly)
{
    Tree t;
    HttpdUrlMap map(t.root, "/", std::nullopt);
    for (const std::string& path : {Repeated("/aaa.b", 1000) + "/x", "/a" + Repeated(".a", 2999) + "/x",
                                    "/x.php" + Repeated("/a.b", 1500), Repeated("/a.b/c.d", 750) + "/x"}) {
        const double start = ThreadCpuMs();
        for (int i = 0; i < 10; ++i) {
            RequestPathFields request;
            request.Path = path;
            (void)map.TryParsePathInfo(request);
        }
        // Averages ten calls and allows 2 ms of CPU time each, stretched by the sanitizer factor.
        EXPECT_LT((ThreadCpuMs() - start) / 10, 2.0 * kSanitizerSlowdown) << path.substr(0, 40);
    }
}

// NormalPath must agree with lexically_normal of std::filesystem, first on chosen edge cases and
// then on random paths.
TEST(NormalPath, SameAsTheLibrarysLexicalNormalForm)
{
    for (const char* path : {"/", "//", "///", "//a", "/.//", "/.", "/..", "/a", "/a/", "/a/.", "/a/..", "/a/../..", "//a//b/", "/a/./b/../c",
                             "/...", "/a/.../..", "a/../b", "", "./a/", "../a/.."})
        EXPECT_EQ(NormalPath(path), fs::path(path).lexically_normal().string()) << path;
    // The empty segment produces doubled slashes, while "..." and ".x" only look like dot
    // segments.
    const char* segments[] = {"a", "bb", "c.d", "", ".", "..", "...", ".x"};
    // The fixed seed repeats the same paths on each run, so a failure can be reproduced.
    std::mt19937 random(4287);
    std::uniform_int_distribution<size_t> segment(0, std::size(segments) - 1);
    std::uniform_int_distribution<int> count(0, 8);
    for (int round = 0; round < 20000; ++round) {
        std::string path;
        for (int n = count(random); n > 0; --n) {
            path += '/';
            path += segments[segment(random)];
        }
        // A count of 0 segments leaves the text empty, which is turned into the bare root.
        if (path.empty())
            path.push_back('/');
        ASSERT_EQ(NormalPath(path), fs::path(path).lexically_normal().string()) << path;
    }
}
