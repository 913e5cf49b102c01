// Reverse-proxy lines of a site file: the rule they give and how a site
// matches request paths against its rules.
#include "unit/httpd/SiteFixture.h"

#include "httpd/proxy/ReproxyFuncs.h"

#include <gtest/gtest.h>

using namespace QelHttpd;

namespace {

TEST(ReproxyFuncs, RuleLines)
{
    // Commas and semicolons both separate targets. A port that is missing, 0 or above 65535 falls
    // back to the default, 80 or 443 for https, so "b.test:8080, c.test:0;d.test:" gives 8080, 80,
    // 80.
    struct Case {
        const char* line;
        const char* path;  // nullptr: no rule
        // Hosts, ports, paths and https flags are parallel lists: the same index in each describes
        // one target, so they must stay equally long.
        std::vector<std::string> hosts;
        std::vector<int32_t> ports;
        std::vector<std::string> paths;
        std::vector<bool> https;
    } const cases[] = {
        {"/api/ http://127.0.0.1:9000/v1", "/api/", {"127.0.0.1"}, {9000}, {"/v1/"}, {false}},
        {"api HTTPS://backend.test", "/", {"api HTTPS"}, {80}, {"//backend.test/"}, {false}},  // a bare list serves "/"
        {"/api HTTPS://backend.test", "/api/", {"backend.test"}, {443}, {"/"}, {true}},
        {"/a b.test:8080, c.test:0;d.test:", "/a/", {"b.test", "c.test", "d.test"}, {8080, 80, 80},
         {"/", "/", "/"}, {false, false, false}},
        {"/a e.test:70000/x/", "/a/", {"e.test"}, {80}, {"/x/"}, {false}},
        {"http://only.test:81", "/", {"only.test"}, {81}, {"/"}, {false}},
        {"~/sub/ http://s.test", "/~/sub/", {"s.test"}, {80}, {"/"}, {false}},
        {"/a ab.c, http://x, xy.test", "/a/", {"xy.test"}, {80}, {"/"}, {false}},  // short targets are dropped
        {"/a x.y", nullptr, {}, {}, {}, {}},                           // fewer than 5 after the blank
        {"/a/", nullptr, {}, {}, {}, {}},                              // no blank
        {"/a http://", nullptr, {}, {}, {}, {}},                       // no target left
        {"ab", nullptr, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto rule = ReproxyFuncs::ParseSiteProxy(c.line);
        // Rows that expect no rule stop here, because the checks below dereference the rule.
        if (c.path == nullptr) {
            EXPECT_EQ(rule, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(rule, nullptr) << c.line;
        EXPECT_EQ(rule->VirtualPath, c.path) << c.line;
        // The host list is optional and is dereferenced next. A failed assertion leaves the whole
        // test, so the rows after it are not run.
        ASSERT_TRUE(rule->TargetHosts.has_value()) << c.line;
        EXPECT_EQ(*rule->TargetHosts, c.hosts) << c.line;
        EXPECT_EQ(rule->Ports, c.ports) << c.line;
        EXPECT_EQ(rule->Paths, c.paths) << c.line;
        EXPECT_EQ(rule->Https, c.https) << c.line;
    }
}

// Options follow a "|" and are separated by commas or semicolons, with letter case ignored in
// names and values such as "Host=Fixed" and "IP". The key name keeps its case.
TEST(ReproxyFuncs, Options)
{
    const auto rule = ReproxyFuncs::ParseSiteProxy("/api/ http://a.test | Host=Fixed;transparent,index=key: K1 ");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->VirtualPath, "/api/");
    EXPECT_TRUE(rule->HostFixed);
    EXPECT_TRUE(rule->Transparent);
    EXPECT_EQ(rule->KeyName, "K1");
    // The three are "Host=Fixed", "transparent" and "index=key: K1"; the colon inside the last one
    // does not split it.
    EXPECT_EQ(rule->Options.size(), 3u);

    // Option names and values are trimmed.
    const auto spaced = ReproxyFuncs::ParseSiteProxy("/api/ http://a.test | hostfixed,  transparent ; index = ip");
    ASSERT_NE(spaced, nullptr);
    EXPECT_TRUE(spaced->HostFixed);
    EXPECT_TRUE(spaced->Transparent);
    EXPECT_EQ(spaced->IndexMode, 1);

    // Neither a scheme before the hosts nor blanks around the "|" are needed.
    const auto ip = ReproxyFuncs::ParseSiteProxy("/b/ a.test:81,b.test:82|index=IP");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->IndexMode, 1);
    EXPECT_FALSE(ip->HostFixed);
    EXPECT_EQ(ip->TargetHosts->size(), 2u);
}

TEST(ReproxyFuncs, SiteMatchesItsRules)
{
    TempDir dir;
    // Lines under "proxy" and "reproxy" go into one list in file order. That order decides the
    // match, so the narrower "/api/v2/" rule, standing last, is never reached behind "/api/".
    auto site = MakeSite(dir, "proxied",
                         "proxy=/api/ http://127.0.0.1:9/\nproxy=/skip/ http://127.0.0.1:9/ | ignore\n"
                         "reproxy=/api/v2/ http://127.0.0.1:10/");
    ASSERT_EQ(site->ReproxyRules().size(), 3u);
    ASSERT_NE(site->MatchReproxy("/api/x"), nullptr);
    EXPECT_EQ(site->MatchReproxy("/api")->VirtualPath, "/api/");  // the path + "/" starts with it
    EXPECT_EQ(site->MatchReproxy("/api/v2/x")->Ports, std::vector<int32_t>{9});  // the first rule in file order
    EXPECT_EQ(site->MatchReproxy("/skip/s.txt"), nullptr);                       // "ignore" ends the search
    EXPECT_EQ(site->MatchReproxy("/API/x"), nullptr);                            // letter case counts
    EXPECT_EQ(site->MatchReproxy("/bad/x"), nullptr);
    // A line that does not parse refuses the whole file.
    EXPECT_THROW(MakeSite(dir, "badproxy", "proxy=/api/ http://127.0.0.1:9/\nproxy=/bad/ x"), std::runtime_error);

    // In a site file "~" stands for the site's virtual root, so "~/svc/" becomes "/app/svc/". The
    // line parser alone does not know the root and yields "/~/sub/" for "~/sub/" in the table
    // above.
    auto app = MakeSite(dir, "vproxy", "root=/app " + dir.Dir() + "\nproxy=~/svc/ http://127.0.0.1:9/");
    ASSERT_EQ(app->ReproxyRules().size(), 1u);
    EXPECT_EQ(app->ReproxyRules()[0]->VirtualPath, "/app/svc/");
}

}  // namespace
