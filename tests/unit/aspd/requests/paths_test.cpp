// The worker's path rules: the safe path, Host values, the wildcard
// matcher, handler paths and the split of a path into file and path info.
#include "aspd/base/SearchPattern.h"
#include "aspd/hosting/HandlerMatch.h"
#include "aspd/requests/Paths.h"
#include "aspd/requests/RequestPreprocessor.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace QelAspd::AspxCore;
using QelAspd::Hosting::HandlerEntry;
using QelAspd::Hosting::HandlerMatch;
using QelAspd::Hosting::HttpRuntime;

// Checks the worker's path rules from the bottom up: tables of cases for the static helpers first,
// then Paths and HttpRuntime over a real directory. The App fixture writes the given handlers into
// a web.config in a temporary directory, builds the runtime over it and the Paths over that, and
// its Split turns the out parameters of GetPathsFromUri into a pair. A path can be cut by a
// handler match or by a file on disk, so tests add either. The last tests hold Paths to its own
// bounds on the cache and the walk, and FileExists to the application's root.
TEST(AspdPaths, SafePath)
{
    // A segment of dots alone climbs, and more dots climb further: "/a/.../b" gives "/b", while
    // "/a/..../b" gives just "/". Dots mixed with other characters are plain names. A backslash
    // counts as a slash, but a single one at the end is dropped where a final "/" stays.
    struct Case { std::string_view in, out; } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/a/../b/./c/", "/b/c/"},
        {"/a/..../b", "/"},
        {"/../..", "/"},
        {"\\x\\y", "/x/y"},
        {"/docs\\", "/docs"},
        {"/docs\\/", "/docs/"},
        {"//a///b", "/a/b"},
        {"/a/.../b", "/b"},
        {"/a/b/..", "/a"},
        {"a/b", "/a/b"},
        {"/caf\xc3\xa9/", "/caf\xc3\xa9/"},
        {"/a/.b/..c", "/a/.b/..c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequestPreprocessor::GetSafePath(c.in), c.out) << c.in;
}

TEST(AspdPaths, HostValues)
{
    // The brackets come off, so the colons inside them are not taken for the one before the port.
    // A port above 65535 or one that is no number reads as 0, and the host is still cut at the
    // colon.
    struct Case { std::string_view value, host; int32_t port; } cases[] = {
        {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", 0},
        {"a.test:99999", "a.test", 0},
        {"a.test:x", "a.test", 0},
        {"a.test", "a.test", 0},
        {"10.0.0.1:81", "10.0.0.1", 81},
    };
    for (const auto& c : cases) {
        std::string host;
        // No case expects 7, so a ParseHost that left the port untouched would fail the cases that
        // expect 0.
        int32_t port = 7;
        RequestPreprocessor::ParseHost(c.value, host, port);
        EXPECT_EQ(host, c.host) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
    }
}

TEST(AspdPaths, SearchPattern)
{
    // The pattern has to cover the whole text: "x*y*z" takes "xaybz" but not "xaybzq". A '?' needs
    // one character, a '*' also takes none.
    struct Case { std::string_view pattern, text; bool ignore, match; } cases[] = {
        {"a?c", "abc", false, true},  {"a?c", "ac", false, false},   {"a*c", "ac", false, true},
        {"a*c", "abbbc", false, true}, {"a*c", "abbbd", false, false}, {"", "", false, true},
        {"", "a", false, false},      {"*", "", false, true},        {"*", "anything", false, true},
        {"A*", "abc", false, false},  {"A*", "abc", true, true},     {"*.AXD", "trace.axd", true, true},
        {"x*y*z", "xaybz", false, true}, {"x*y*z", "xaybzq", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchPattern(c.pattern, c.ignore).IsMatch(c.text), c.match) << c.pattern << " ~ " << c.text;
    // A missing pattern is refused, unlike an empty one, which matches the empty text.
    EXPECT_THROW(SearchPattern{std::nullopt}, std::invalid_argument);
}

TEST(AspdPaths, HandlerPathsAndVerbs)
{
    // A plain name is tied to the application's root, so "svc.ashx" does not reach
    // "/app/sub/svc.ashx", while "*.axd" matches at any depth shown. In a comma-separated list one
    // matching entry is enough.
    struct Case { std::string_view path, uri, app; bool match; } cases[] = {
        {"*.axd", "/trace.AXD", "/", true},
        {"*.axd", "/a/trace.axd", "/", true},
        {"*.axd", "/trace.axdx", "/", false},
        {"*", "/x", "/", false},                 // a catch-all names no handler path
        {"svc.ashx", "/svc.ashx", "/", true},
        {"svc.ashx", "/app/svc.ashx", "/app", true},
        {"svc.ashx", "/app/sub/svc.ashx", "/app", false},
        {"/api/*", "/api/x", "/", true},
        {"api/*", "/app/api/x", "/app", true},
        {"a*b.c", "/aXb.c", "/", true},
        {"*.x, *.y", "/f.y", "/", true},
    };
    for (const auto& c : cases) {
        const HandlerEntry entry{std::string(c.path), "*", "T"};
        EXPECT_EQ(HandlerMatch::PathMatches(entry, c.uri, c.app), c.match) << c.path << " ~ " << c.uri;
    }
    // The same entry and path are false in the table, where the fourth argument is left out;
    // passing true lets a catch-all count.
    EXPECT_TRUE(HandlerMatch::PathMatches(HandlerEntry{"*", "*", "T"}, "/x", "/", true));
    EXPECT_FALSE(HandlerMatch::SplitVerbs("*").has_value());
    EXPECT_EQ(*HandlerMatch::SplitVerbs("GET,POST"), (std::vector<std::string>{"GET", "POST"}));
    EXPECT_TRUE(HandlerMatch::VerbMatches(HandlerEntry{"*", "GET, POST", "T"}, "POST"));
    // Verbs compare by case, unlike paths, where "*.axd" takes "/trace.AXD".
    EXPECT_FALSE(HandlerMatch::VerbMatches(HandlerEntry{"*", "GET,POST", "T"}, "get"));
}

namespace {

// The members' order matters: dir is built before the constructor's body writes into it and is
// destroyed last, after paths and the runtime made over it.
struct App {
    explicit App(std::string handlers, std::string vpath = "/")
    {
        // Written before the runtime is made, so the handlers are in place whenever it reads the
        // file.
        dir.Write("www/web.config", "<configuration><system.web><httpHandlers>" + handlers +
                                        "</httpHandlers></system.web></configuration>");
        runtime = std::make_unique<HttpRuntime>(HttpRuntime::Setup{1, dir.Dir() + "www/", vpath,
                                                                    dir.Dir() + "www/web.config", nullptr, {}});
        paths = std::make_unique<Paths>(*runtime);
    }
    std::pair<std::string, std::string> Split(const std::string& uri, const std::string& verb = "GET")
    {
        std::string real, info;
        paths->GetPathsFromUri(verb, uri, real, info);
        return {real, info};
    }
    TestSupport::TempDir dir;
    std::unique_ptr<HttpRuntime> runtime;
    std::unique_ptr<Paths> paths;
};

}  // namespace

TEST(AspdPaths, SplitsFileAndPathInfo)
{
    App app(R"(<add path="*.asmx" verb="*" type="T"/><add path="*.post" verb="POST" type="T"/>)", "/app");
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(app.Split("/app/x.asmx/M"), (P{"/app/x.asmx", "/M"}));
    EXPECT_EQ(app.Split("/app/x.aspx/M"), (P{"/app/x.aspx/M", ""})) << "neither handler nor file";
    EXPECT_EQ(app.Split("/appx/x.asmx/M"), (P{"/appx/x.asmx/M", ""})) << "the application's path ends at a '/'";
    // The handler takes POST only, so with GET the whole URI stays the path; the next line cuts
    // the same URI with POST.
    EXPECT_EQ(app.Split("/app/y.post/M", "GET"), (P{"/app/y.post/M", ""}));
    EXPECT_EQ(app.Split("/app/y.post/M", "POST"), (P{"/app/y.post", "/M"}));
    // The walk goes from the last dot back; a file names its path too.
    app.dir.Write("www/a/b.c", "file");
    // "/app/a/b.c/d.aspx" is tried first and is neither handler nor file. The next dot back gives
    // "/app/a/b.c", the file just written under www/, so the rest becomes the path info.
    EXPECT_EQ(app.Split("/app/a/b.c/d.aspx/e"), (P{"/app/a/b.c", "/d.aspx/e"}));
    EXPECT_EQ(app.Split("/app/.x/y"), (P{"/app/.x/y", ""})) << "a dot at the start names nothing";
    EXPECT_EQ(app.Split("/a.b"), (P{"/a.b", ""}));
    EXPECT_THROW(app.Split(""), std::invalid_argument);

    // The handler cache is emptied before it passes its bound.
    for (size_t i = 0; i < Paths::kMaxCached + 5; ++i)
        app.paths->IsHttpHandler("GET", "/app/f" + std::to_string(i) + ".asmx");
    // Each name differs by its number, so the loop offers five keys more than the bound.
    EXPECT_LE(app.paths->CachedCount(), Paths::kMaxCached);
}

TEST(AspdPaths, HandlerCacheHoldsBoundedBytes)
{
    App app(R"(<add path="*.asmx" verb="*" type="T"/>)");
    // The segment alone fills the key bound, so the slash and the extension already take the path
    // past it.
    const std::string longSegment(Paths::kMaxCachedKey, 'x');
    EXPECT_TRUE(app.paths->IsHttpHandler("GET", "/" + longSegment + ".asmx"));
    EXPECT_FALSE(app.paths->IsHttpHandler("GET", "/" + longSegment + ".aspx"));
    EXPECT_EQ(app.paths->CachedCount(), 0u) << "a key longer than the bound is looked up, not kept";

    // The 64 bytes left over are room for the slash, the number, the extension and the verb, so
    // these keys are long but still kept.
    const std::string segment(Paths::kMaxCachedKey - 64, 'y');
    size_t most = 0;
    for (size_t i = 0; i < 3 * Paths::kMaxCachedBytes / segment.size(); ++i) {
        EXPECT_TRUE(app.paths->IsHttpHandler("GET", "/" + std::to_string(i) + segment + ".asmx"));
        // The peak is taken after each lookup, because the size drops when entries go and the
        // final value could hide an excess.
        most = std::max(most, app.paths->CachedBytes());
    }
    EXPECT_LE(most, Paths::kMaxCachedBytes);
    // A cache that kept nothing would also stay under the bound, so the peak has to pass half of
    // it.
    EXPECT_GT(most, Paths::kMaxCachedBytes / 2);
    EXPECT_GT(app.paths->CachedCount(), 0u);
}

TEST(AspdPaths, SplitTriesABoundedNumberOfPrefixes)
{
    App app(R"(<add path="*.asmx" verb="*" type="T"/>)");
    using P = std::pair<std::string, std::string>;
    // Prefixes below the handler's, each ending at a dotted segment; the
    // dots of one segment name one prefix.
    auto below = [](int count, std::string_view segment) {
        // below(2, ".d") gives "/0.d/1.d". The number also puts a character before the first dot,
        // since a dot at the start of a segment names nothing.
        std::string tail;
        for (int i = 0; i < count; ++i) {
            tail += '/';
            tail += std::to_string(i);
            tail += segment;
        }
        return tail;
    };
    // The walk starts at the back, so one try has to be left for "/h.asmx" itself; one more dotted
    // segment below uses it up.
    const int last = Paths::kMaxCandidates - 1;
    for (const std::string_view segment : {".d", ".d.e.f", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s"}) {
        const std::string reached = "/h.asmx" + below(last, segment);
        EXPECT_EQ(app.Split(reached), (P{"/h.asmx", below(last, segment)})) << segment;
        const std::string beyond = "/h.asmx" + below(last + 1, segment);
        EXPECT_EQ(app.Split(beyond), (P{beyond, ""})) << segment << ": answered as if nothing matched";
    }
    // Segments without a dot cost nothing.
    const std::string plain = "/h.asmx" + below(200, "x");
    EXPECT_EQ(app.Split(plain), (P{"/h.asmx", below(200, "x")}));
}

TEST(AspdPaths, FilesBelowTheApplicationOnly)
{
    App app("");
    // The last file lies beside www/, outside the application, so "/../f.txt" names something that
    // really exists and must still be refused.
    for (const char* file : {"www/f.txt", "www/..x/f.txt", "www/a../f.txt", "www/a/f.txt", "www/a/...", "f.txt"})
        app.dir.Write(file, "x");
    // A segment that is exactly ".." refuses the path, even where it would lead back to an
    // existing file, as "/a/../f.txt" would. "..x", "a.." and "..." are ordinary names, and a
    // directory is no file.
    struct Case { std::string_view path; bool exists; } cases[] = {
        {"/f.txt", true},        {"/a/f.txt", true},      {"/..x/f.txt", true}, {"/a../f.txt", true},
        {"/a/...", true},        {"/a/../f.txt", false},  {"/../f.txt", false}, {"/a/f.txt/..", false},
        {"/a/..", false},        {"/nothing.txt", false}, {"/a", false},        {"/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app.runtime->FileExists(c.path), c.exists) << c.path;
}
