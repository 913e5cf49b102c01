/*
 * Builds sites from a few site-file lines with MakeSite and asks them the questions a request
 * raises: whether its URL is rewritten, its host redirected, its path denied or its request bad.
 * Most tests run a table of requests against one site, while the rewrite table makes a new site
 * for each row. UrlRewriteRule is also tested alone, for matches that hit a limit and for long
 * output. The construction test captures the system log first, because a site reports setup
 * problems there while it is being made.
 */
#include "unit/httpd/SiteFixture.h"

#include "httpd/sites/UrlRewriteRule.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace QelHttpd;

// A rule is matched against path and query joined by '?', and its result is split there again. For
// /item/42 the first row yields /show.php?id=42, so the path becomes /show.php and the query
// id=42.
TEST(UrlRewrite, Rules)
{
    TempDir dir;
    struct Case {
        const char* what;
        const char* rules;  // site-file lines
        const char* path;
        const char* query;
        UrlRewriteOutcome outcome;
        const char* newPath;
        const char* newQuery;
        bool queryBytes;
    } const cases[] = {
        {"group reference and query split", R"(rewrite=^/item/(\d+)$ /show.php?id=$1)", "/item/42", "",
         UrlRewriteOutcome::Rewritten, "/show.php", "id=42", true},
        {"the query takes part", R"(rewrite=^/a\?x=(\w+)$ /b/$1)", "/a", "x=yz", UrlRewriteOutcome::Rewritten,
         "/b/yz", "", false},
        {"every match replaced", "rewrite=old new", "/old/old.htm", "", UrlRewriteOutcome::Rewritten,
         "/new/new.htm", "", false},
        {"case counts by default", "rewrite=^/ABC /x", "/abc", "", UrlRewriteOutcome::Unchanged, "/abc", "", false},
        {"/i ignores case", "rewrite=^/ABC/i /x", "/abc", "", UrlRewriteOutcome::Rewritten, "/x", "", false},
        {"first matching rule wins", "rewrite=^/a /first\nrewrite=^/a /second", "/a", "",
         UrlRewriteOutcome::Rewritten, "/first", "", false},
        {"bad pattern and three parts skipped", "rewrite=( /x\nrewrite=^/a /b extra\nrewrite=^/a /c", "/a", "",
         UrlRewriteOutcome::Rewritten, "/c", "", false},
        {"no rule matches", "rewrite=^/zzz /x", "/a", "q=1", UrlRewriteOutcome::Unchanged, "/a", "q=1", false},
        {"catastrophic pattern passed over", "rewrite=^/(a+)+$ /bad\nrewrite=^/a /ok/a",
         "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "", UrlRewriteOutcome::Rewritten,
         "/ok/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "", false},
        {"rewritten path must be safe", "rewrite=^/a(.*) /../etc$1", "/a/passwd", "", UrlRewriteOutcome::Refused,
         "/a/passwd", "", false},
    };
    for (const auto& c : cases) {
        auto site = MakeSite(dir, "rw", c.rules);
        RequestPathFields request;
        // Path and MappedPath start out equal, so a rewrite that updated only one of them would
        // show up below.
        request.Path = request.MappedPath = c.path;
        request.QueryString = c.query;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(site->ParseUrlRewrite(request), c.outcome) << c.what;
        // Nested repeats such as (a+)+ can take exponential time on a long run of a's that ends in
        // another character. The bound fails the test if such a pattern is run to its end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
        EXPECT_EQ(request.Path, c.newPath) << c.what;
        EXPECT_EQ(request.QueryString, c.newQuery) << c.what;
        // MappedPath and QueryBytes are compared only after a rewrite; the other outcomes are
        // checked for an unchanged path and query.
        if (c.outcome == UrlRewriteOutcome::Rewritten) {
            EXPECT_EQ(request.MappedPath, c.newPath) << c.what;
            EXPECT_EQ(request.QueryBytes.has_value(), c.queryBytes) << c.what;
        }
    }
}

TEST(UrlRewrite, LimitIsAFailedMatch)
{
    // A run of a's can be cut into a and aa in a number of ways that grows exponentially, and the
    // final b makes every one of them fail.
    auto rule = UrlRewriteRule::Create("^(a|aa)+$", "x");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Apply(std::string(64, 'a') + "b"), std::nullopt);
    // The same rule object must still work after a match that was given up.
    EXPECT_EQ(rule->Apply("aaa"), "x");
    EXPECT_FALSE(UrlRewriteRule::Create("(unclosed", "x"));
    // A replacement longer than the first output buffer guess.
    auto grow = UrlRewriteRule::Create("a", std::string(200, 'z'));
    // Each of the two matches becomes 200 characters, 400 in all.
    EXPECT_EQ(grow->Apply("aa"), std::string(400, 'z'));
}

// Source, target and optional status may be separated by blanks, commas or tabs. A target without
// a scheme takes the request's, while d.com names https itself and keeps it for a plain request.
TEST(SiteHostManager, HostRedirects)
{
    TempDir dir;
    auto site = MakeSite(dir, "redir", "host.redirect=a.com b.com\nhost.redirect=b.com,c.com,302\n"
                                       "host.redirect=d.com\thttps://e.com 307\nhost.redirect=lonely");
    struct Case {
        const char* host;
        bool https;
        const char* query;
        bool redirected;
        const char* location;
        int status;
    } const cases[] = {
        {"a.com", false, "", true, "http://b.com/p", 301},
        {"a.com", true, "x=1", true, "https://b.com/p?x=1", 301},
        {"b.com", false, "", false, "", 0},  // a target of an earlier rule
        {"d.com", false, "", true, "https://e.com/p", 301},
        {"A.com", false, "", false, "", 0},
    };
    for (const auto& c : cases) {
        // Starting from empty and 0 lets the rows without a redirect check that no result was left
        // behind.
        std::string location;
        int status = 0;
        EXPECT_EQ(site->TryHostRedirect(c.host, "/p", c.query, c.https, location, status), c.redirected) << c.host;
        EXPECT_EQ(location, c.location) << c.host;
        EXPECT_EQ(status, c.status) << c.host;
    }
}

// Folder names match in any case and with either slash, but only for paths below the folder:
// /BIN/x.dll is denied and /bin is not. An absent or empty path is denied.
TEST(SiteHostManager, DeniedPaths)
{
    TempDir dir;
    auto site = MakeSite(dir, "deny", "denydirs=private, ~/secret");
    struct Case {
        std::optional<std::string_view> path;
        bool denied;
    } const cases[] = {
        {"/", false},           {std::nullopt, true},   {"", true},
        {"/bin", false},        {"/BIN/x.dll", true},   {"\\bin\\x.dll", true},
        {"/app_data/a", true},  {"/private/a", true},   {"/secret/b", true},
        {"/views/a.css", false}, {"/Views/a.cshtml", true}, {"/views/a.c", true},
        {"/other/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(site->IsDenyUrl(c.path), c.denied) << c.path.value_or("(null)");

    // Denied folders are looked up below the virtual root, so bin counts under /app and not beside
    // it.
    auto app = MakeSite(dir, "denyapp", "root=/app " + dir.Dir());
    EXPECT_TRUE(app->IsDenyUrl("/app/bin/x"));
    EXPECT_FALSE(app->IsDenyUrl("/bin/x"));
}

TEST(SiteHostManager, ExtensionsAndStandIns)
{
    TempDir dir;
    auto site = MakeSite(dir, "ext", "aspnet.exts=FOO");
    EXPECT_TRUE(site->IsAspx("ASPX"));
    // The configured FOO adds to the built-in extensions and does not replace them.
    EXPECT_TRUE(site->IsAspx("config"));
    EXPECT_TRUE(site->IsAspx("foo"));
    EXPECT_FALSE(site->IsAspx("html"));
    EXPECT_EQ(site->OfflineFile(), site->SiteRootPath() + "app_offline.htm");
    ASSERT_NE(site->AspNetBridge(), nullptr);  // a site with a root and no application host
    EXPECT_EQ(site->AppHostBridge(), nullptr);
    EXPECT_EQ(site->MatchReproxy("/"), nullptr);  // no proxy lines
}

TEST(SiteHostManager, NoFileRouteNamesTheFileUnderTheRoot)
{
    TempDir dir;
    dir.Write("front.html", "front");
    auto site = MakeSite(dir, "routed", "nofile=/front.html");
    EXPECT_EQ(site->NoFileGotoRealPathAndFile(), site->SiteRootPath() + "front.html");
    // A route to a file that does not exist gives an empty path, the same as having no route.
    EXPECT_EQ(MakeSite(dir, "gone", "nofile=/missing.html")->NoFileGotoRealPathAndFile(), "");
    EXPECT_EQ(MakeSite(dir, "none", "port=81")->NoFileGotoRealPathAndFile(), "");
}

TEST(SiteHostManager, ConstructionMessages)
{
    TempDir dir;
    // The capture has to exist before MakeSite, since the messages are written during
    // construction.
    SysLogCapture log;
    auto tls = MakeSite(dir, "tls", "ssl.certificate=" + dir.Dir() + "none.pem\nssl.certificatekey=" + dir.Dir() +
                                        "none.key");
    // Certificate files that cannot be loaded do not stop the site from being made; it just has no
    // SSL context.
    EXPECT_EQ(tls->SslContext(), nullptr);
    EXPECT_TRUE(log.Contains("Error create ssl CTX. Site name:'tls'.\n"));

    // The port line comes first, so 8080 is dropped from the application ports and 9000 remains,
    // without a message.
    auto app = MakeSite(dir, "apphost", "port=8080\napp.ports=8080,9000");
    (void)app;
    // With app.ports read first, 9001 stays in the list and then equals the site port, which is
    // reported.
    auto clash = MakeSite(dir, "clash", "app.ports=9001\nport=9001");
    (void)clash;
    EXPECT_TRUE(log.Contains("*** AppHost: Application port setting error, Site name:clash"));
    EXPECT_FALSE(log.Contains("Site name:apphost"));
}

TEST(SiteHostManager, BadRequestChecksThePathBelowTheVirtualRoot)
{
    TempDir dir;
    auto site = MakeSite(dir, "bad", "root=/app " + dir.Dir());
    EXPECT_TRUE(site->IsBadRequest("GET", "/other/x.htm", "", ""));
    // The virtual root is compared without regard to case, and the next line shows that a leading
    // ~ is accepted as well.
    EXPECT_FALSE(site->IsBadRequest("GET", "/APP/x.htm", "", ""));
    EXPECT_FALSE(site->IsBadRequest("GET", "~/app/x.htm", "", ""));
    EXPECT_TRUE(site->IsBadRequest("GET", "/app/web.config", "", ""));
    EXPECT_THROW(site->IsBadRequest("GET", "", "", ""), std::invalid_argument);
}
