#include "LogdTestSupport.h"

#include "common/QelFuncs.h"
#include "common/QelMessageSender.h"
#include "logd/LogArchive.h"
#include "logd/LogServServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

using namespace LogdTest;
using QelLogServer::LogServServer;
using QelLogServer::LogServSettings;

namespace {

std::string SocketName()
{
    static std::atomic<int> n{0};
    return "@qellogd-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

using SiteFiles = std::vector<std::pair<std::string, std::string>>;

// A server on its own socket name over a temporary root with a site
// directory; the log directory does not exist yet.
struct ServerFixture {
    TempDir root;
    FakeClock clock;
    std::unique_ptr<LogServServer> server;
    std::string socketName = SocketName();

    explicit ServerFixture(const SiteFiles& siteFiles)
    {
        std::filesystem::create_directories(root / "siteconf/sub");
        for (const auto& [name, content] : siteFiles)
            WriteFile(root / ("siteconf/" + name), content);
        LogServSettings settings = LogServSettings::FromConfig(root.Path(), "logs/x/..//y", "siteconf");
        settings.socketName = socketName;
        settings.receiveTimeoutMs = 50;
        settings.clock = clock.Clock();
        server = std::make_unique<LogServServer>(std::move(settings));
    }

    std::string LogDir() const { return root / "logs/y/"; }
};

std::vector<uint8_t> SiteDatagram(const std::string& site, const std::string& payload)
{
    std::string d{char(2), static_cast<char>(site.size()), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size() & 0xFF)};
    d += site;
    d += payload;
    return std::vector<uint8_t>(d.begin(), d.end());
}

}  // namespace

TEST(LogServServer, SettingsFromConfiguration)
{
    auto s = LogServSettings::FromConfig("/opt/qel/", "", "");
    EXPECT_EQ(s.logDirPath, "/opt/qel/logs/");
    EXPECT_EQ(s.siteConfigDir, "");
    s = LogServSettings::FromConfig("/opt/qel/", "/var/log/qel", "conf/../sites");
    EXPECT_EQ(s.logDirPath, "/var/log/qel/");
    EXPECT_EQ(s.siteConfigDir, "/opt/qel/sites/");
}

TEST(LogServServer, WritersAndSendersComeFromTheSiteDirectory)
{
    // Only names the main server loads as sites get a writer, and only
    // their users are accepted.
    ServerFixture f(SiteFiles{{"a", "root=/srv/a"},
                     {"b", "User = daemon"},
                     {"c", "AspNet.User = nobody"},
                     {"d", "User = no-such-user-here"},
                     {"\xC3\xA9t\xC3\xA9", ""},
                     {"b~", "User = 54321"},
                     {"ctl\x01", ""},
                     {"bad\xC3", ""},
                     {".hidden", "User = root"},
                     {"~old", ""}});
    EXPECT_EQ(f.server->LogDirPath(), f.LogDir());
    EXPECT_TRUE(Exists(f.LogDir()));
    for (const char* name : {"a", "b", "c", "d", "\xC3\xA9t\xC3\xA9"})
        EXPECT_NE(f.server->FindWriter(name), nullptr) << name;
    for (const char* name : {"b~", "ctl\x01", "bad\xC3", ".hidden", "~old", "sub", "A"})
        EXPECT_EQ(f.server->FindWriter(name), nullptr) << name;

    const auto& senders = f.server->Senders();
    EXPECT_TRUE(senders.Allows(0));
    EXPECT_TRUE(senders.Allows(::geteuid()));
    if (const passwd* daemon = ::getpwnam("daemon")) {
        EXPECT_TRUE(senders.Allows(daemon->pw_uid));
    }
    if (const passwd* nobody = ::getpwnam("nobody")) {
        EXPECT_TRUE(senders.Allows(nobody->pw_uid));
    }
    EXPECT_FALSE(senders.Allows(54321));
}

TEST(LogServServer, DropsUnknownSendersAndSites)
{
    ServerFixture f(SiteFiles{{"a", ""}});
    const auto record = SiteDatagram("a", "line\n");
    f.server->HandleDatagram(record, std::nullopt);
    f.server->HandleDatagram(record, 54321);
    f.server->HandleDatagram(SiteDatagram("zz", "line\n"), ::geteuid());
    EXPECT_EQ(f.server->FindWriter("a")->Buffered(), 0u);
    f.server->HandleDatagram(record, ::geteuid());
    EXPECT_EQ(f.server->FindWriter("a")->Buffered(), 5u);
    f.server->Stop();
    EXPECT_EQ(ReadFile(f.LogDir() + "a"), "line\n");
    EXPECT_EQ(std::filesystem::directory_iterator(f.LogDir())->path().filename(), "a");
}

// Through the real socket from the real log client: system texts, the
// largest site record, the idle write-out on the receive thread's wake-ups,
// and everything written out at stop.
TEST(LogServServer, ReceivesFromTheLogClient)
{
    const std::string longName(255, 'n');
    ServerFixture f(SiteFiles{{"a", ""}, {longName, ""}});
    f.server->Start();
    ASSERT_TRUE(f.server->IsRunning());
    QelCommon::QelMessageSender sender(f.socketName);
    const std::string sysLog = f.LogDir() + "sys.log";

    sender.WriteSystemLog("hello \xC3\xA9\n");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(sysLog).find("hello \xC3\xA9\n") != std::string::npos; }));

    // A record waits; five seconds on, the receive thread's sweep writes
    // it out (it was never written out before).
    sender.WriteSiteLog("a", std::string_view("first\n"), 6);
    ASSERT_TRUE(WaitFor([&] { return f.server->FindWriter("a")->Buffered() == 6; }));
    f.clock.seconds += 5;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(f.LogDir() + "a") == "first\n"; }));

    // The next one waits 61 s since that write-out.
    sender.WriteSiteLog("a", std::string_view("second\n"), 7);
    ASSERT_TRUE(WaitFor([&] { return f.server->FindWriter("a")->Buffered() == 7; }));
    f.clock.seconds += 56;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(f.LogDir() + "a"), "first\n");
    f.clock.seconds += 5;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(f.LogDir() + "a") == "first\nsecond\n"; }));

    const std::string big(65535, 'b');
    sender.WriteSiteLog(longName, std::string_view(big), 65535);
    sender.WriteSiteLog("a", std::string_view("third\n"), 6);
    ASSERT_TRUE(WaitFor([&] { return f.server->FindWriter("a")->Buffered() == 6; }));
    f.server->Stop();
    EXPECT_FALSE(f.server->IsRunning());
    EXPECT_EQ(ReadFile(f.LogDir() + "a"), "first\nsecond\nthird\n");
    EXPECT_EQ(ReadFile(f.LogDir() + longName), big);
}

TEST(LogServServer, StopTakesInWhatWasAlreadySent)
{
    ServerFixture f(SiteFiles{{"a", ""}});
    f.server->Start();
    QelCommon::QelMessageSender sender(f.socketName);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        sender.WriteSiteLog("a", std::string_view(line), static_cast<uint16_t>(line.size()));
        expected += line;
    }
    f.server->Stop();
    EXPECT_EQ(ReadFile(f.LogDir() + "a"), expected);
    // A second stop changes nothing.
    f.server->Stop();
}

TEST(LogServServer, SecondBindOfTheSameNameFails)
{
    ServerFixture f(SiteFiles{{"a", ""}});
    f.server->Start();
    LogServSettings settings = LogServSettings::FromConfig(f.root.Path(), "logs2", "");
    settings.socketName = f.socketName;
    LogServServer second(std::move(settings));
    EXPECT_THROW(second.Start(), std::runtime_error);
}

// A log set aside by a run that ended before archiving it is archived when
// the next daemon starts; the next rotation's set-aside name does not
// replace a leftover still waiting.
TEST(LogServServer, LeftoversOfAnEarlierRunAreArchivedAtStart)
{
    ServerFixture f(SiteFiles{{"a", ""}});
    const std::string log = f.LogDir() + "a";
    WriteFile(log, "live\n");
    ASSERT_EQ(QelLogServer::LogArchive::SetAside(log), QelLogServer::LogArchive::SetAsideName(log, 1));
    WriteFile(log, "second\n");
    ASSERT_EQ(QelLogServer::LogArchive::SetAside(log), QelLogServer::LogArchive::SetAsideName(log, 2));
    WriteFile(f.LogDir() + ".a.rotated.x", "not a set-aside name");

    LogServSettings settings = LogServSettings::FromConfig(f.root.Path(), "logs/y", "siteconf");
    settings.socketName = SocketName();
    LogServServer next(std::move(settings));
    next.WaitForArchives();
    EXPECT_TRUE(QelLogServer::LogArchive::SetAsideFiles(log).empty());
    std::vector<std::string> unpacked;
    for (const auto& entry : std::filesystem::directory_iterator(f.LogDir()))
        if (entry.path().extension() == ".gz")
            unpacked.push_back(QelCommon::QelFuncs::GZipDecompress(ReadFile(entry.path().string())));
    std::sort(unpacked.begin(), unpacked.end());
    EXPECT_EQ(unpacked, (std::vector<std::string>{"live\n", "second\n"}));
    EXPECT_TRUE(Exists(f.LogDir() + ".a.rotated.x"));
}

namespace {

std::vector<uint8_t> SystemDatagram(const std::string& text)
{
    std::string d{char(1), char(0), static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)};
    d += text;
    return std::vector<uint8_t>(d.begin(), d.end());
}

}  // namespace

// A site file added while the daemon runs gets its writer, and its user is
// accepted, from the next listing of the folder; a record for a name not
// found lists the folder at most once a second.
TEST(LogServServer, SiteAddedLaterGetsItsWriterAndItsUser)
{
    ServerFixture f(SiteFiles{{"a", ""}});
    const uid_t self = ::geteuid();
    const uint64_t listed = f.server->Listings();
    // The first unknown name lists the folder again; within the same second
    // nothing is listed again.
    f.server->HandleDatagram(SiteDatagram("later", "early\n"), self);
    EXPECT_EQ(f.server->Listings(), listed + 1);
    EXPECT_EQ(f.server->UnknownDropped(), 1u);

    WriteFile(f.root / "siteconf/later", "");
    f.server->HandleDatagram(SiteDatagram("later", "still early\n"), self);
    EXPECT_EQ(f.server->Listings(), listed + 1);
    EXPECT_EQ(f.server->FindWriter("later"), nullptr);
    EXPECT_EQ(f.server->UnknownDropped(), 2u);

    f.clock.seconds += 1;
    f.server->HandleDatagram(SiteDatagram("later", "one\n"), self);
    ASSERT_NE(f.server->FindWriter("later"), nullptr);
    EXPECT_EQ(f.server->FindWriter("later")->Buffered(), 4u);

    // A sender not accepted yet: the user of a site added since.
    const passwd* daemon = ::getpwnam("daemon");
    if (daemon && daemon->pw_uid != self) {
        EXPECT_FALSE(f.server->Senders().Allows(daemon->pw_uid));
        WriteFile(f.root / "siteconf/worker", "User = daemon\n");
        f.clock.seconds += 1;
        f.server->HandleDatagram(SystemDatagram("from the worker"), daemon->pw_uid);
        EXPECT_TRUE(f.server->Senders().Allows(daemon->pw_uid));
        EXPECT_NE(f.server->FindWriter("worker"), nullptr);
        EXPECT_NE(ReadFile(f.LogDir() + "sys.log").find("from the worker\n"), std::string::npos);
    }
    f.server->Stop();
    EXPECT_EQ(ReadFile(f.LogDir() + "later"), "one\n");
    EXPECT_NE(ReadFile(f.LogDir() + "sys.log").find("QelLogd: dropped 2 records for sites that have no site file\n"),
              std::string::npos);
}

// A stream of made-up names costs at most one listing a second; names the
// main server would not load cost none. Their records are one count,
// reported at most once a minute, without the names.
TEST(LogServServer, MadeUpNamesCostAtMostOneListingASecond)
{
    ServerFixture f(SiteFiles{{"a", ""}});
    const uid_t self = ::geteuid();
    const uint64_t listed = f.server->Listings();
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 0 && i > 0)
            f.clock.seconds += 1;
        f.server->HandleDatagram(SiteDatagram("made-up-" + std::to_string(i), "x\n"), self);
    }
    EXPECT_EQ(f.server->Listings(), listed + 10);
    // Due again, but these names are never looked for.
    f.clock.seconds += 1;
    using namespace std::string_literals;
    for (const std::string& name : {".hidden"s, "~old"s, "old~"s, "a/b"s, "ctl\x01"s, "bad\xC3"s, "\xC0\xAF"s, "nul\0x"s})
        f.server->HandleDatagram(SiteDatagram(name, "x\n"), self);
    EXPECT_EQ(f.server->Listings(), listed + 10);
    EXPECT_EQ(f.server->UnknownDropped(), 1008u);

    const std::string sysLog = f.LogDir() + "sys.log";
    f.server->ReportUnknown(false);
    EXPECT_EQ(f.server->UnknownDropped(), 0u);
    f.server->HandleDatagram(SiteDatagram("made-up", "x\ny\n"), self);
    f.clock.seconds += LogServServer::kUnknownReportSeconds - 1;
    f.server->ReportUnknown(false);
    EXPECT_EQ(f.server->UnknownDropped(), 2u);
    f.clock.seconds += 1;
    f.server->ReportUnknown(false);
    const std::string text = ReadFile(sysLog);
    EXPECT_NE(text.find(": QelLogd: dropped 1008 records for sites that have no site file\n"), std::string::npos);
    EXPECT_NE(text.find(": QelLogd: dropped 2 records for sites that have no site file\n"), std::string::npos);
    EXPECT_EQ(text.find("made-up"), std::string::npos);
}
