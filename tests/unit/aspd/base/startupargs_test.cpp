// Start-up settings from options, environment and the site file, one table.
#include "aspd/base/StartupArgs.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace {

using QelAspd::StartupArgs;
using QelAspd::StartupMachine;

// Checks what StartupArgs makes of command-line options, environment variables and site files when
// they are given together. Most expectations are rows of one table: a loop clears the variables,
// sets up the row's own, writes its site files, constructs StartupArgs on an invented machine and
// hands the result and the warnings to the row's check. The environment and the temporary
// installation are shared by all rows, so the loop resets the variables but site files stay. Two
// further tests cover reading the settings again and a start without any root.
constexpr const char* kVariables[] = {"QEL_ASPD_SITE_NAME", "QEL_ASPD_LISTEN_URL", "QEL_ASPD_UNIX_PATH",
                                      "QEL_ASPD_LISTEN_FD", "QEL_ASPD_SITE_ROOT", "QEL_ASPD_MANAGER_FD"};

struct Case {
    // Goes into the trace of a failure, so it should say what the row expects.
    const char* name;
    std::vector<std::string> args;
    // Plain pointers: text built at run time has to live in a variable that outlasts the loop.
    std::vector<std::pair<const char*, const char*>> env;
    // Site files of the installation's site directory: name, content.
    std::vector<std::pair<const char*, const char*>> sites;
    // Runs after construction, so a check can also see which variables StartupArgs removed from
    // the environment.
    std::function<void(const StartupArgs&, const std::vector<std::string>& warnings)> check;
};

// Gives each test its own installation directory and an environment without the variables above.
class StartupArgsTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the sites folder under the installation root the place for site files; the rows
        // write theirs there.
        root.Write("qel.conf", "SiteConfigDir = sites\n");
        // The shell that runs the tests may have these set, which would change the results.
        for (const char* v : kVariables)
            ::unsetenv(v);
    }
    void TearDown() override
    {
        // A test can leave variables set, and they belong to the process, so later tests would see
        // them.
        for (const char* v : kVariables)
            ::unsetenv(v);
    }

    // The returned machine writes into the caller's vector by reference, so the vector must
    // outlive each StartupArgs made from it.
    StartupMachine Machine(std::vector<std::string>& warnings) const
    {
        StartupMachine m;
        m.InstallRoot = root.Dir();
        // This folder is not created, so a relative --root resolves to a folder that does not
        // exist.
        m.WorkingDirectory = root.Dir() + "cwd";
        // The ceiling of 9 shows in the rows: 99 workers and 100 domains both come out as 9.
        m.CpuCount = 4;  // MaxWorkers 9
        // 1024 MiB, of which 80 % is 819.2; the row asking for 100000 therefore expects 819.
        m.MemoryBytes = 1L << 30;
        // Fixed so that the default site name can be compared as website_4242.
        m.Pid = 4242;
        m.Warn = [&warnings](const std::string& text) { warnings.push_back(text); };
        return m;
    }

    // Stands for the installation root. It is a member of the fixture, so it is removed after
    // TearDown.
    TestSupport::TempDir root;
};

// A variable set to an empty value still counts as set.
bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

TEST_F(StartupArgsTable, OptionsEnvironmentAndSiteKeys)
{
    // Ends in "/", so names can be appended directly. The checks that need it capture a copy.
    const std::string r = root.Dir();
    // Kept as a named string because one row stores its c_str() until the loop has run.
    const std::string siteFolder = r + "sites";
    // Each row gives name, arguments, variables, site files and check. Rows about one limit pin
    // its edges: worker counts 0, 1 and 99 give 1, 1 and 9, and processor times 50 and 30000 give
    // 0 and 28800.
    const std::vector<Case> cases = {
        {"--site and --port: a manager on 127.0.0.1, the environment left alone",
         {"--site", "a", "--port", "8080"},
         {{"QEL_ASPD_SITE_NAME", "b"}},
         {{"a", "root = /:/srv/a\n"}},
         [](const StartupArgs& s, auto&) {
             // The site file's root is "virtual:physical", so "/:/srv/a" gives the folder /srv/a/
             // with its slash added. The variable says b, yet the name stays a and the variable
             // stays set.
             EXPECT_TRUE(s.Success) << s.ErrorMessage;
             EXPECT_EQ(s.SiteName, "a");
             EXPECT_EQ(s.ListenPort, 8080);
             EXPECT_EQ(s.ListenIpAddress, "127.0.0.1");
             EXPECT_EQ(s.PhysicalPath, "/srv/a/");
             EXPECT_FALSE(s.HostAtQel);
             EXPECT_TRUE(EnvSet("QEL_ASPD_SITE_NAME"));
         }},
        {"a port that is not a number fails (two-argument form)",
         {"--port", "abc", "--root", "/x"},
         {},
         {},
         [](const StartupArgs& s, auto&) {
             // The text is checked as well, since a start can also fail for other reasons, such as
             // a missing listening address.
             EXPECT_FALSE(s.Success);
             EXPECT_NE(s.ErrorMessage.find("Invalid number"), std::string::npos);
         }},
        {"a port that is not a number fails (one-argument form)",
         {"--port=abc", "--root", "/x"},
         {},
         {},
         [](const StartupArgs& s, auto&) { EXPECT_FALSE(s.Success); }},
        {"worker count 1 leaves one worker", {"--port", "1000", "--root", "/x", "--workers", "1"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.WorkCount, 1); }},
        {"worker count 0 leaves one worker", {"--port", "1000", "--root", "/x", "--procs", "0"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.WorkCount, 1); }},
        {"worker count 99 on 4 processors gives 9", {"--port", "1000", "--root", "/x", "--workers", "99"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.WorkCount, 9); }},
        {"worker count in the one-argument form is no option", {"--port", "1000", "--root", "/x", "--workers=5"}, {},
         {}, [](const StartupArgs& s, auto&) { EXPECT_EQ(s.WorkCount, 1); }},
        {"an empty unix: address fails",
         {"--addr", "unix:", "--root", "/x"},
         {},
         {},
         [](const StartupArgs& s, auto&) {
             EXPECT_FALSE(s.Success);
             EXPECT_NE(s.ErrorMessage.find("empty"), std::string::npos);
         }},
        {"tcp: with digits sets the port", {"--addr=tcp:9001", "--root", "/x"}, {}, {},
         [](const StartupArgs& s, auto&) {
             // Only the listening side matters here; /x is just a root for the row to name.
             EXPECT_TRUE(s.Success);
             EXPECT_EQ(s.ListenPort, 9001);
         }},
        {"unix: with a path sets it", {"--addr", "unix:/run/a.sock", "--root", "/x"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.ListenUnixPath, "/run/a.sock"); }},
        {"any other address is ignored", {"--addr", "udp:1", "--port", "7", "--root", "/x"}, {}, {},
         [](const StartupArgs& s, auto&) {
             // Success comes from --port 7; the ignored address adds neither a port nor a path.
             EXPECT_TRUE(s.Success);
             EXPECT_EQ(s.ListenPort, 7);
             EXPECT_TRUE(s.ListenUnixPath.empty());
         }},
        {"an https listening URL gives its host and port",
         {"--root", "/x"},
         {{"QEL_ASPD_LISTEN_URL", "https://127.0.0.2:8443"}},
         {},
         [](const StartupArgs& s, auto&) {
             // The variable marks the start as hosted, and it is removed once its value has been
             // taken.
             EXPECT_TRUE(s.HostAtQel);
             EXPECT_EQ(s.ListenIpAddress, "127.0.0.2");
             EXPECT_EQ(s.ListenPort, 8443);
             EXPECT_FALSE(EnvSet("QEL_ASPD_LISTEN_URL"));
         }},
        {"the host unix in a listening URL gives a unix path", {"--root", "/x"},
         {{"QEL_ASPD_LISTEN_URL", "unix:/run/b.sock"}}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.ListenUnixPath, "/run/b.sock"); }},
        {"a listening URL without ':' sets nothing: port 9000 on 127.0.0.1 with a warning",
         {"--root", "/x"},
         {{"QEL_ASPD_LISTEN_URL", "localhost"}},
         {},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             EXPECT_TRUE(s.Success);
             EXPECT_EQ(s.ListenPort, 9000);
             EXPECT_EQ(s.ListenIpAddress, "127.0.0.1");
             // ASSERT guards the front() below. Only the first warning is looked at, so further
             // ones, for instance about /x, do not matter.
             ASSERT_FALSE(warnings.empty());
             EXPECT_NE(warnings.front().find("9000"), std::string::npos);
         }},
        {"no option and no variable: no listening address", {}, {}, {},
         [](const StartupArgs& s, auto&) {
             // The text tells this failure from the one for an invalid number.
             EXPECT_FALSE(s.Success);
             EXPECT_NE(s.ErrorMessage.find("listening address"), std::string::npos);
         }},
        {"a worker takes the site file's settings when the file exists",
         {},
         {{"QEL_ASPD_SITE_NAME", "w"}, {"QEL_ASPD_LISTEN_FD", "7"}, {"QEL_ASPD_SITE_ROOT", "/env/root"}},
         {{"w", "root = /app:/srv/w\naspnet.workers = 3\nUser = www-data\n"}},
         [](const StartupArgs& s, auto&) {
             EXPECT_TRUE(s.Success) << s.ErrorMessage;
             // The descriptor is only compared as a number; the row does not open a socket at 7.
             EXPECT_EQ(s.ListenSocketFd, 7);
             // The site file's root wins over /env/root from the environment, and its part before
             // the colon becomes the virtual path.
             EXPECT_EQ(s.PhysicalPath, "/srv/w/");
             EXPECT_EQ(s.VirtualPath, "/app");
             EXPECT_EQ(s.WorkCount, 3);
             EXPECT_EQ(s.UserName, "www-data");
             // Both variables are gone after the start, so child processes do not inherit them.
             EXPECT_FALSE(EnvSet("QEL_ASPD_SITE_NAME"));
             EXPECT_FALSE(EnvSet("QEL_ASPD_LISTEN_FD"));
         }},
        {"a worker without a site file takes the root from the environment",
         {},
         {{"QEL_ASPD_SITE_NAME", "nofile"}, {"QEL_ASPD_LISTEN_FD", "7"}, {"QEL_ASPD_SITE_ROOT", "/env/root"}},
         {},
         [](const StartupArgs& s, auto&) {
             EXPECT_TRUE(s.Success);
             // No row writes a site file called nofile; adding one would change what this row
             // tests.
             EXPECT_EQ(s.SiteName, "nofile");
             EXPECT_EQ(s.PhysicalPath, "/env/root/");
         }},
        {"a listening descriptor that is no number makes no worker", {"--root", "/x"},
         {{"QEL_ASPD_LISTEN_FD", "x"}}, {},
         [](const StartupArgs& s, auto&) {
             // "x" leaves the descriptor at 0, and since nothing else names a listening address,
             // the start fails.
             EXPECT_FALSE(s.Success);
             EXPECT_EQ(s.ListenSocketFd, 0);
         }},
        {"domain count ON in capitals with blanks counts as on", {"--conf", "d1", "--port", "1000"}, {},
         {{"d1", "root = /:/x\naspnet.domains =  ON  \n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.DomainCount, 5); }},
        {"domain count 0 gives 1", {"--conf", "d2", "--port", "1000"}, {},
         {{"d2", "root = /:/x\naspnet.domaincount = 0\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.DomainCount, 1); }},
        {"domain count text gives 1", {"--conf", "d3", "--port", "1000"}, {},
         {{"d3", "root = /:/x\naspnet.domains = many\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.DomainCount, 1); }},
        {"domain count 100 gives MaxWorkers", {"--conf", "d4", "--port", "1000"}, {},
         {{"d4", "root = /:/x\naspnet.domains = 100\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.DomainCount, 9); }},
        {"processor time 50 is no limit", {"--conf", "c1", "--port", "1000"}, {},
         {{"c1", "root = /:/x\naspnet.maxcputime = 50\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.MaxCpuTime, 0); }},
        {"processor time 30000 gives 28800", {"--conf", "c2", "--port", "1000"}, {},
         {{"c2", "root = /:/x\naspnet.maxcputime = 30000\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.MaxCpuTime, 28800); }},
        {"memory 0 gives 96", {"--conf", "m1", "--port", "1000"}, {},
         {{"m1", "root = /:/x\naspnet.maxmemory = 0\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.MaxMemory, 96); }},
        {"memory is held below 80 % of the machine", {"--conf", "m2", "--port", "1000"}, {},
         {{"m2", "root = /:/x\naspnet.maxmemory = 100000\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.MaxMemory, 819); }},
        {"index page, keep-alive and user from the site file", {"--conf", "k", "--port", "1000"}, {},
         {{"k", "root = /:/x\naspnet.indexpage = .//default.aspx\nkeepalive = Off\nAspNet.User = nobody\n"}},
         [](const StartupArgs& s, auto&) {
             // The leading ".//" is dropped from the index page. The user comes from AspNet.User,
             // where other rows use the plain User key.
             EXPECT_EQ(s.IndexPage, "default.aspx");
             EXPECT_FALSE(s.KeepAlive);
             EXPECT_EQ(s.UserName, "nobody");
             // No --site is given; the name is that of the file passed with --conf.
             EXPECT_EQ(s.SiteName, "k");
         }},
        {"a relative root is taken from the working directory and gets a '/'", {"--port", "1000", "--root", "www"},
         {}, {},
         [r](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // "www" is joined to the working directory cwd, not to the installation root, where a
             // www folder does exist.
             EXPECT_EQ(s.PhysicalPath, r + "cwd/www/");
             EXPECT_FALSE(warnings.empty());  // it does not exist
         }},
        {"a virtual path gets its leading '/' and loses the trailing one",
         {"--port", "1000", "--root", "/x", "--vpath", "app/"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.VirtualPath, "/app"); }},
        {"a lone backslash as virtual path is '/'", {"--port", "1000", "--root", "/x", "--vpath", "\\"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.VirtualPath, "/"); }},
        {"an absent site-name variable keeps --site; its file is read",
         {"--site", "keep"},
         {{"QEL_ASPD_UNIX_PATH", "/run/keep.sock"}},
         {{"keep", "rootpath = /:/srv/keep\nUser = nobody\naspnet.workers = 2\n"}},
         [](const StartupArgs& s, auto&) {
             // The unix path variable supplies the listening address, while the name still comes
             // from --site because no name variable is set.
             EXPECT_TRUE(s.Success) << s.ErrorMessage;
             EXPECT_EQ(s.SiteName, "keep");
             EXPECT_EQ(s.ListenUnixPath, "/run/keep.sock");
             EXPECT_EQ(s.PhysicalPath, "/srv/keep/");
             EXPECT_EQ(s.UserName, "nobody");
             EXPECT_EQ(s.WorkCount, 2);
             // Taken and then removed, as with the worker's variables.
             EXPECT_FALSE(EnvSet("QEL_ASPD_UNIX_PATH"));
         }},
        {"the site-name variable replaces --site", {"--site", "old"},
         {{"QEL_ASPD_SITE_NAME", "new"}, {"QEL_ASPD_UNIX_PATH", "/run/n.sock"}, {"QEL_ASPD_SITE_ROOT", "/n"}}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.SiteName, "new"); }},
        {"root none gives no root: the site starts, marked, with one warning naming it",
         {"--site", "none1", "--port", "1000"}, {}, {{"none1", "root = none\n"}},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // A missing root does not fail the start; NoRoot records it for whoever uses the
             // settings.
             EXPECT_TRUE(s.Success) << s.ErrorMessage;
             EXPECT_TRUE(s.NoRoot);
             EXPECT_EQ(s.PhysicalPath, "") << "never the working directory";
             // Stops the check before warnings[0] is read from an empty vector.
             ASSERT_EQ(warnings.size(), 1u);
             EXPECT_NE(warnings[0].find("none1"), std::string::npos);
         }},
        {"a root folder that does not exist: no root, one warning naming the site and the folder",
         {"--site", "typo", "--port", "1000"}, {}, {{"typo", "root = /:/srv/no-such-folder-here\n"}},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // A folder that does not exist is treated like "none": the start succeeds, marked as
             // without a root.
             EXPECT_TRUE(s.Success);
             EXPECT_TRUE(s.NoRoot);
             ASSERT_EQ(warnings.size(), 1u);
             EXPECT_NE(warnings[0].find("typo"), std::string::npos);
             // The warning shows the folder with its trailing slash, not as it is written in the
             // site file.
             EXPECT_NE(warnings[0].find("/srv/no-such-folder-here/"), std::string::npos);
         }},
        {"a worker comes to the same verdict without a second warning",
         {}, {{"QEL_ASPD_SITE_NAME", "typo2"}, {"QEL_ASPD_LISTEN_FD", "7"}},
         {{"typo2", "root = /:/srv/no-such-folder-here\n"}},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             EXPECT_TRUE(s.NoRoot);
             // The listening descriptor makes this start a worker. The row before has the same
             // missing folder without one and expects a warning.
             EXPECT_TRUE(warnings.empty());
         }},
        {"an existing root is a root", {"--port", "1000", "--root", r + "www"}, {}, {},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // www exists because index.html is written into it before the loop starts.
             EXPECT_FALSE(s.NoRoot);
             EXPECT_TRUE(warnings.empty());
         }},
        // A root over the installation's own folders is taken as a missing
        // one, whichever way it is given.
        {"--root naming the installation root: no root, one warning", {"--port", "1000", "--root", r + "www/.."},
         {}, {},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // "www/.." only names the installation root once it is resolved, so comparing the
             // text as given would miss it.
             EXPECT_TRUE(s.NoRoot);
             ASSERT_EQ(warnings.size(), 1u);
             EXPECT_NE(warnings[0].find("is the installation root"), std::string::npos) << warnings[0];
         }},
        {"the environment's root naming the site folder: no root, one warning",
         {"--port", "1000"}, {{"QEL_ASPD_SITE_ROOT", siteFolder.c_str()}}, {},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // The folder exists by now, since earlier rows have written their site files into it.
             EXPECT_TRUE(s.NoRoot);
             ASSERT_EQ(warnings.size(), 1u);
             EXPECT_NE(warnings[0].find("is the site folder"), std::string::npos) << warnings[0];
         }},
        {"a site file's root '/:.': no root",
         {"--site", "dot", "--port", "1000"}, {}, {{"dot", "root = /:.\n"}},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // Only the verdict and the number of warnings are checked here, not the wording.
             EXPECT_TRUE(s.NoRoot);
             EXPECT_EQ(warnings.size(), 1u);
         }},
        {"a site file's root through a link to the installation root: no root",
         {"--site", "linked", "--port", "1000"}, {}, {{"linked", "root = /:www/up\n"}},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // www/up is the symbolic link made below; it leads back to the installation root.
             EXPECT_TRUE(s.NoRoot);
             EXPECT_EQ(warnings.size(), 1u);
         }},
        {"a site file's root holding a key file's folder: no root",
         {"--site", "keyed", "--port", "1000"}, {}, {{"keyed", "root = /:keys\nssl.certificatekey = keys/k.key\n"}},
         [](const StartupArgs& s, const std::vector<std::string>& warnings) {
             // The root is the folder that holds k.key, the file named by ssl.certificatekey in
             // the same site file.
             EXPECT_TRUE(s.NoRoot);
             ASSERT_EQ(warnings.size(), 1u);
             EXPECT_NE(warnings[0].find("of the certificate or key file"), std::string::npos) << warnings[0];
         }},
        {"a root directory none gives no root; the environment's root stands in",
         {"--site", "none2", "--port", "1000"},
         {{"QEL_ASPD_SITE_ROOT", "/fallback"}},
         {{"none2", "root = /v:none\n"}},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.PhysicalPath, "/fallback/"); }},
        {"a site name '..' fails", {"--site", "..", "--port", "1000", "--root", "/x"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_FALSE(s.Success); }},
        {"a site name with '/' fails",
         {},
         {{"QEL_ASPD_SITE_NAME", "a/b"}, {"QEL_ASPD_UNIX_PATH", "/run/x.sock"}, {"QEL_ASPD_SITE_ROOT", "/x"}},
         {},
         [](const StartupArgs& s, auto&) {
             // The slash would make the name more than one path component, and the name is used to
             // find the site file.
             EXPECT_FALSE(s.Success);
             EXPECT_NE(s.ErrorMessage.find("path component"), std::string::npos);
         }},
        {"without a name the site is named after the process", {"--port", "1000", "--root", "/x"}, {}, {},
         [](const StartupArgs& s, auto&) { EXPECT_EQ(s.SiteName, "website_4242"); }},
        {"--conf with an absolute path reads that file",
         {"--conf", r + "elsewhere/abs", "--port", "1000"}, {}, {},
         [](const StartupArgs& s, auto&) {
             // The last part of the path becomes the site name, and the settings come from that
             // file although it lies outside the sites folder.
             EXPECT_EQ(s.SiteName, "abs");
             EXPECT_EQ(s.PhysicalPath, "/srv/abs/");
         }},
    };
    // Written after the table but before the loop, which is early enough: the rows hold only data,
    // and StartupArgs is constructed in the loop.
    root.Write("elsewhere/abs", "root = /:/srv/abs\n");
    // Creates www as well, which has to exist before the link is put into it and for the rows that
    // use it as a root.
    root.Write("www/index.html", "");
    root.Write("keys/k.key", "");
    // The link forms a cycle with its own parent. Removing the directory at the end is not caught
    // in it, because remove_all deletes a link without following it.
    std::filesystem::create_directory_symlink(r, r + "www/up");

    // An ASSERT that fails inside a check leaves only that check, so the remaining rows still run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for every row: the first one, for example, leaves QEL_ASPD_SITE_NAME set to b.
        for (const char* v : kVariables)
            ::unsetenv(v);
        for (const auto& [name, value] : c.env)
            ::setenv(name, value, 1);
        // Files of earlier rows stay, so a new row needs a site name that is not used yet unless
        // it means to replace the file.
        for (const auto& [name, content] : c.sites)
            root.Write(std::string("sites/") + name, content);
        // New for each row, so that a check expecting exactly one warning does not count those of
        // earlier rows.
        std::vector<std::string> warnings;
        const StartupArgs args(c.args, Machine(warnings));
        // Called while the environment is still as the constructor left it, which the EnvSet
        // checks depend on.
        c.check(args, warnings);
    }
}

// Covers both kinds of start: one named by variables with a site file, and one given only options.
TEST_F(StartupArgsTable, ReadAgainTakesTheSiteFileAsItIsNow)
{
    std::vector<std::string> warnings;
    root.Write("sites/alpha", "root = /:/srv/one\naspnet.workers = 3\n");
    ::setenv("QEL_ASPD_SITE_NAME", "alpha", 1);
    ::setenv("QEL_ASPD_UNIX_PATH", "/dev/shm/qel/alpha.sock", 1);
    const StartupArgs first({}, Machine(warnings));
    // Makes sure the file was read the first time; otherwise the 1 expected later would prove
    // nothing.
    ASSERT_EQ(first.WorkCount, 3);

    // Write replaces the whole file, so the workers key is gone and the root has moved.
    root.Write("sites/alpha", "root = /:/srv/two\n");
    // Called on the first object without any arguments, so the options and the machine have to
    // come from what that object kept.
    const StartupArgs again = first.ReadAgain();
    EXPECT_TRUE(again.Success);
    EXPECT_EQ(again.SiteName, "alpha");
    // The table shows that a start removes this variable, so the path has to be carried over from
    // the first reading.
    EXPECT_EQ(again.ListenUnixPath, "/dev/shm/qel/alpha.sock");
    EXPECT_EQ(again.PhysicalPath, "/srv/two/");
    EXPECT_EQ(again.WorkCount, 1) << "a key gone from the file is gone";

    // Options of a manager started by hand count as at its start.
    const std::vector<std::string> options{"--port", "9100", "--workers", "2", "--root", "/srv/hand"};
    // The root and the worker count come from options here, and reading again must not drop them.
    const StartupArgs byHand(options, Machine(warnings));
    const StartupArgs handAgain = byHand.ReadAgain();
    EXPECT_EQ(handAgain.ListenPort, 9100);
    EXPECT_EQ(handAgain.WorkCount, 2);
    EXPECT_EQ(handAgain.PhysicalPath, "/srv/hand/");
    // Compared with the first reading instead of a fixed text, because no option here gives a
    // name.
    EXPECT_EQ(handAgain.SiteName, byHand.SiteName);
}

// Neither an option, a variable nor a site file names a root here, and the installation root must
// not stand in for it.
TEST_F(StartupArgsTable, NeverTheInstallationRoot)
{
    std::vector<std::string> warnings;
    StartupMachine machine = Machine(warnings);
    // Replaces the temporary directory with a path of the usual installed form, which the test
    // neither creates nor writes to.
    machine.InstallRoot = "/opt/qel/bin/";
    const std::vector<std::string> args{"--port", "1000"};
    // The machine is moved in, but its Warn callback still refers to the local warnings vector,
    // which lives until the test ends.
    const StartupArgs s(args, std::move(machine));
    // The port alone is enough for a successful start; the missing root shows only in NoRoot and
    // the empty path.
    EXPECT_TRUE(s.Success);
    EXPECT_TRUE(s.NoRoot);
    EXPECT_EQ(s.PhysicalPath, "");
}

}  // namespace
