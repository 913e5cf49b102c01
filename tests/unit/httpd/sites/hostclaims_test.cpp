// Two sites that claim one host name alike (same port, bound address and
// virtual root) are told apart from sites that merely look alike: only the
// former tie in the virtual-host lookup, so only they are warned about.
#include "unit/httpd/SiteFixture.h"

#include "httpd/sites/HostClaims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QelHttpd;

namespace {

using Names = std::vector<std::string>;

SiteClaim Claim(Names hosts, int port = 8080, int64_t address = 0, std::string root = "/")
{
    return {port, address, std::move(root), std::move(hosts)};
}

TEST(HostClaims, OnlyEntriesTheLookupScoresAlikeAreShared)
{
    struct Case {
        const char* what;
        SiteClaim a, b;
        Names shared;
    } const cases[] = {
        {"one name", Claim({"a.test"}), Claim({"a.test"}), {"a.test"}},
        {"letter case ignored", Claim({"A.Test", "b.test"}), Claim({"x.test", "a.TEST"}), {"a.test"}},
        {"localhost is 127.0.0.1", Claim({"localhost"}), Claim({"127.0.0.1"}), {"127.0.0.1"}},
        {"both take every host", Claim({"*"}), Claim({}), {"*"}},
        {"*.* is *, whatever else is listed", Claim({"*.*"}), Claim({"a.test", "*"}), {"*"}},
        {"a name beats every host", Claim({"a.test"}), Claim({"*"}), {}},
        {"equal wildcards", Claim({"*.a.test"}), Claim({"*.A.test"}), {"*.a.test"}},
        {"nested wildcards: the narrower", Claim({"*.a.test"}), Claim({"*.b.a.test"}), {"*.b.a.test"}},
        {"the other way round", Claim({"*.b.a.test"}), Claim({"*.a.test"}), {"*.b.a.test"}},
        {"a suffix within a label is no nesting", Claim({"*.a.test"}), Claim({"*.ba.test"}), {}},
        {"a name beats a wildcard", Claim({"x.a.test"}), Claim({"*.a.test"}), {}},
        {"other port", Claim({"a.test"}), Claim({"a.test"}, 8081), {}},
        {"bound and unbound", Claim({"a.test"}, 8080, 0x0100007f), Claim({"a.test"}), {}},
        {"bound alike", Claim({"a.test"}, 8080, 0x0100007f), Claim({"a.test"}, 8080, 0x0100007f), {"a.test"}},
        {"other virtual root", Claim({"a.test"}, 8080, 0, "/app/"), Claim({"a.test"}), {}},
        {"virtual roots in other case", Claim({"a.test"}, 8080, 0, "/App/"), Claim({"a.test"}, 8080, 0, "/app/"),
         {"a.test"}},
        {"empty entries match nothing", Claim({"", " "}), Claim({"", " "}), {}},
        {"several names", Claim({"a.test", "b.test", "c.test"}), Claim({"c.test", "a.test"}), {"a.test", "c.test"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SharedHostNames(c.a, c.b), c.shared) << c.what;
    }
}

// At load, a site that shares a name with a loaded one is named with both
// files, the name and the site that answers it: the later in the table.
TEST(HostClaims, TheWarningNamesBothFilesTheNameAndWhoAnswers)
{
    TempDir dir;
    auto first = MakeSite(dir, "first", "port=8080\nhost=a.test, b.test");
    auto second = MakeSite(dir, "second", "port=8080\nhost=A.test");
    auto other = MakeSite(dir, "other", "port=8080\nhost=c.test");
    const std::vector<std::shared_ptr<SiteHostManager>> table{first, other, second};

    const auto loadedLast = HostClaimWarnings(table, second);
    ASSERT_EQ(loadedLast.size(), 1u);
    const std::string& w = loadedLast[0];
    EXPECT_NE(w.find(dir.Dir() + "second"), std::string::npos) << w;
    EXPECT_NE(w.find(dir.Dir() + "first"), std::string::npos) << w;
    EXPECT_NE(w.find("'a.test'"), std::string::npos) << w;
    EXPECT_NE(w.find("port 8080"), std::string::npos) << w;
    EXPECT_NE(w.find("only site 'second' answers it"), std::string::npos) << w;

    // A site reloaded in its place keeps it: the later one still answers.
    const auto reloaded = HostClaimWarnings(table, first);
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_NE(reloaded[0].find("only site 'second' answers it"), std::string::npos) << reloaded[0];

    EXPECT_TRUE(HostClaimWarnings(table, other).empty());
}

}  // namespace
