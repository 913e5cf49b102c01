// What a worker is started with: its environment and its title.
#include "aspd/roles/AspdChildHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using QelAspd::AspdChildHelper;

// Checks what a new worker is handed: an environment that takes over the caller's variables but
// carries its own QEL_ASPD_ set, and a process title of limited length. The environment test sets
// variables in the test process itself, looks for whole NAME=value entries with Has, and unsets
// them at the end.
bool Has(const std::vector<std::string>& env, const std::string& entry)
{
    return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(AspdChildHelper, WorkerEnvironmentHoldsOnlyItsOwnVariables)
{
    ::setenv("QEL_ASPD_LISTEN_URL", "http://127.0.0.1:9", 1);
    ::setenv("QEL_ASPD_UNIX_PATH", "/run/other.sock", 1);
    ::setenv("QEL_ASPD_SITE_NAME", "outer", 1);
    ::setenv("QEL_ASPD_MANAGER_FD", "99", 1);
    ::setenv("QEL_TEST_KEEP", "yes", 1);

    auto env = AspdChildHelper::WorkerEnvironment("alpha", 5, "/srv/alpha/", 7);
    EXPECT_TRUE(Has(env, "QEL_ASPD_SITE_NAME=alpha"));
    EXPECT_TRUE(Has(env, "QEL_ASPD_LISTEN_FD=5"));
    EXPECT_TRUE(Has(env, "QEL_ASPD_SITE_ROOT=/srv/alpha/"));
    EXPECT_TRUE(Has(env, "QEL_ASPD_MANAGER_FD=7"));
    EXPECT_TRUE(Has(env, "QEL_TEST_KEEP=yes"));
    // Has would not notice a leftover or a second entry. Four means that the listen URL and the
    // Unix path are gone and that "outer" and "99" were replaced, not joined by the new values.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("QEL_ASPD_", 0) == 0; }),
              4);

    EXPECT_FALSE(Has(env, "QEL_ASPD_QUIET_START=1"));

    // Without a socketpair the worker gets no manager descriptor at all.
    env = AspdChildHelper::WorkerEnvironment("alpha", 5, "/srv/alpha/", 0);
    EXPECT_FALSE(std::any_of(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("QEL_ASPD_MANAGER_FD=", 0) == 0; }));
    // While the site's starts fail, a worker is asked to start quiet.
    env = AspdChildHelper::WorkerEnvironment("alpha", 5, "/srv/alpha/", 7, true);
    EXPECT_TRUE(Has(env, "QEL_ASPD_QUIET_START=1"));
    for (const char* v : {"QEL_ASPD_LISTEN_URL", "QEL_ASPD_UNIX_PATH", "QEL_ASPD_SITE_NAME", "QEL_ASPD_MANAGER_FD",
                          "QEL_TEST_KEEP"})
        ::unsetenv(v);
}

TEST(AspdChildHelper, ProcessTitleCutsLongSiteNames)
{
    EXPECT_EQ(AspdChildHelper::ProcessTitle("alpha"), "QelAspd[alpha]");
    EXPECT_EQ(AspdChildHelper::ProcessTitle(std::string(20, 'a')), "QelAspd[" + std::string(20, 'a') + "]");
    // The 25 letters are cut to 18 plus "..", which makes 20, the length the line above shows kept
    // whole.
    EXPECT_EQ(AspdChildHelper::ProcessTitle("abcdefghijklmnopqrstuvwxy"), "QelAspd[abcdefghijklmnopqr..]");
}

}  // namespace
