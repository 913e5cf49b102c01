/*
 * Checks how the service's XML configuration is read and put into effect. Read turns a file into
 * settings or throws, and Configure also starts the service that the file names, which then runs
 * until Shutdown. The files live in a temporary directory, and the last test talks to the running
 * service over its Unix socket. Configure and Shutdown are static and share what is running, so
 * each Configure that succeeds is paired with a Shutdown before the test ends.
 */
#include "StateTestSupport.h"
#include "unit/httpd/TempDir.h"

#include "stated/RemotingConfiguration.h"

#include <gtest/gtest.h>

using QelState::RemotingConfiguration;

TEST(RemotingConfiguration, ReadsTheSessionStateService)
{
    TempDir dir;
    auto settings = RemotingConfiguration::Read(dir.Write("a.xml", R"(<?xml version="1.0"?>
<!-- one service -->
<stated>
  <service type="session-state" socket="run/state.sock" timeout="90"/>
</stated>)"));
    ASSERT_TRUE(settings.sessionState);
    // A relative socket path is resolved against the directory of the configuration file, not the
    // working directory.
    EXPECT_EQ(settings.sessionState->socketPath, dir.Dir() + "run/state.sock");
    EXPECT_EQ(settings.sessionState->itemTimeout, std::chrono::seconds(90));

    settings = RemotingConfiguration::Read(
        dir.Write("b.xml", R"(<stated><service socket="/run/x.sock" type="session-state"/></stated>)"));
    ASSERT_TRUE(settings.sessionState);
    // An absolute path is kept as it is, and the order of the attributes does not matter.
    EXPECT_EQ(settings.sessionState->socketPath, "/run/x.sock");
    // The file leaves out timeout, limit and idle, so this and the next two checks pin the
    // defaults: 1200 s, 256 x 1048576 = 268435456 bytes and 60 s.
    EXPECT_EQ(settings.sessionState->itemTimeout, std::chrono::seconds(1200));
    EXPECT_EQ(settings.sessionState->storeLimit, std::size_t{256} << 20);
    EXPECT_EQ(settings.sessionState->idleTimeout, std::chrono::seconds(60));

    // The store limit in bytes or binary multiples, the idle time in seconds.
    const struct {
        const char* limit;
        // 64K comes to 64 x 1024 = 65536, and 3m shows that a lower-case suffix works too. The
        // larger values are widened to size_t before the shift, since 2 << 30 does not fit a
        // 32-bit int.
        std::size_t bytes;
    } limits[] = {{"1", 1}, {"4096", 4096}, {"64K", 64 << 10}, {"3m", std::size_t{3} << 20}, {"2G", std::size_t{2} << 30}};
    for (const auto& l : limits) {
        // The raw string stops inside the limit attribute; the value and the closing quote are
        // appended to it.
        settings = RemotingConfiguration::Read(dir.Write(
            "l.xml", std::string(R"(<stated><service type="session-state" socket="s" idle="5" limit=")") + l.limit +
                         "\"/></stated>"));
        ASSERT_TRUE(settings.sessionState);
        EXPECT_EQ(settings.sessionState->storeLimit, l.bytes) << l.limit;
        EXPECT_EQ(settings.sessionState->idleTimeout, std::chrono::seconds(5));
    }

    settings = RemotingConfiguration::Read(dir.Write("c.xml", "<stated>\n  <!-- nothing -->\n</stated>\n"));
    // A root without a service is valid and leaves the optional empty, which keeps "nothing to
    // start" apart from an error.
    EXPECT_FALSE(settings.sessionState);
}

TEST(RemotingConfiguration, RefusesWhatItDoesNotKnow)
{
    TempDir dir;
    // Valid by itself, so the cases built on it can fail only for what stands around it or for its
    // being there twice.
    const char* service = R"(<service type="session-state" socket="s.sock"/>)";
    // Some refused values are well formed and show that upper bounds exist. A limit of 99999999G
    // is about 1.07 x 10^17 bytes, which would still fit 64 bits, and 604800 is a plain number of
    // seconds. Units are strict as well: timeout takes none, and limit takes a single letter, so
    // 5MB fails.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"not XML", "session-state s.sock"},
        {"unclosed element", "<stated><service type=\"session-state\" socket=\"s\">"},
        {"empty file", ""},
        {"other root", std::string("<remoting>") + service + "</remoting>"},
        {"root attribute", std::string("<stated mode=\"x\">") + service + "</stated>"},
        {"unknown element", std::string("<stated>") + service + "<channel/></stated>"},
        {"unknown service", "<stated><service type=\"remoting-tcp\" socket=\"s\"/></stated>"},
        {"service without type", "<stated><service socket=\"s\"/></stated>"},
        {"two services", std::string("<stated>") + service + service + "</stated>"},
        {"no socket", "<stated><service type=\"session-state\"/></stated>"},
        {"empty socket", "<stated><service type=\"session-state\" socket=\"\"/></stated>"},
        {"unknown attribute", "<stated><service type=\"session-state\" socket=\"s\" port=\"42424\"/></stated>"},
        {"zero timeout", "<stated><service type=\"session-state\" socket=\"s\" timeout=\"0\"/></stated>"},
        {"negative timeout", "<stated><service type=\"session-state\" socket=\"s\" timeout=\"-5\"/></stated>"},
        {"timeout with text", "<stated><service type=\"session-state\" socket=\"s\" timeout=\"20m\"/></stated>"},
        {"huge timeout", "<stated><service type=\"session-state\" socket=\"s\" timeout=\"99999999999\"/></stated>"},
        {"zero limit", "<stated><service type=\"session-state\" socket=\"s\" limit=\"0\"/></stated>"},
        {"limit with a unit", "<stated><service type=\"session-state\" socket=\"s\" limit=\"5MB\"/></stated>"},
        {"negative limit", "<stated><service type=\"session-state\" socket=\"s\" limit=\"-1\"/></stated>"},
        {"huge limit", "<stated><service type=\"session-state\" socket=\"s\" limit=\"99999999G\"/></stated>"},
        {"zero idle", "<stated><service type=\"session-state\" socket=\"s\" idle=\"0\"/></stated>"},
        {"idle of a week", "<stated><service type=\"session-state\" socket=\"s\" idle=\"604800\"/></stated>"},
    };
    // The refusals share one exception type and one file name, so only the label tells which case
    // went wrong.
    for (const auto& c : cases)
        EXPECT_THROW(RemotingConfiguration::Read(dir.Write("bad.xml", c.text)), std::runtime_error) << c.what;
    // A missing file is an error too, not an empty configuration.
    EXPECT_THROW(RemotingConfiguration::Read(dir.Dir() + "missing.xml"), std::runtime_error);
}

TEST(RemotingConfiguration, ConfigureStartsTheServiceUntilShutdown)
{
    TempDir dir;
    const std::string config =
        dir.Write("stated.xml", R"(<stated><service type="session-state" socket="state.sock"/></stated>)");
    RemotingConfiguration::Configure(config);
    // Connect tries just once, so the socket must already be listening when Configure returns.
    auto c = StateTest::Connect(dir.Dir() + "state.sock");
    ASSERT_TRUE(c);
    // The answer proves that the service has accepted this connection and not merely that the
    // kernel queued it, so the close checked below is that of a served client.
    EXPECT_EQ(StateTest::Call(c.Get(), QelState::Op::Set, "k", "v")->status, QelState::Status::Done);
    // A second service cannot take the same socket.
    EXPECT_THROW(RemotingConfiguration::Configure(config), std::runtime_error);
    // Ends the service started first, although another Configure has failed in between.
    RemotingConfiguration::Shutdown();
    // If the service left the connection open, the client's 5 s receive time-out would end the
    // read and the check would fail instead of hanging.
    EXPECT_TRUE(StateTest::ClosedByPeer(c.Get()));
    EXPECT_FALSE(StateTest::Connect(dir.Dir() + "state.sock"));

    // A file without a service starts nothing; a socket that cannot be
    // bound is an error.
    EXPECT_NO_THROW(RemotingConfiguration::Configure(dir.Write("none.xml", "<stated/>")));
    // Shutdown must also cope with a Configure that started nothing.
    RemotingConfiguration::Shutdown();
    // Binding fails on a path that already exists, so the expected error also means that an
    // ordinary file is not cleared away to make room for the socket.
    dir.Write("taken", "a file");
    EXPECT_THROW(RemotingConfiguration::Configure(
                     dir.Write("taken.xml", R"(<stated><service type="session-state" socket="taken"/></stated>)")),
                 std::runtime_error);
    RemotingConfiguration::Shutdown();
}
