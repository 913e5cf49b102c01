/*
 * Exercises the pieces a server process uses to talk to its parent and to set itself up: control
 * frames, values from the environment, qel.conf and the reading of the channel. The pure functions
 * are checked with tables of inputs and results. For the channel tests a SocketPair plays the
 * connection: the test writes frames into end a, HttpdMain reads them from end b, and replies come
 * back on a. HttpdMain::IsRunning and the shared port table are process-wide state, which the last
 * test changes.
 */
#include "httpd/server/ControlFrame.h"
#include "httpd/server/HttpdMain.h"
#include "httpd/sites/AppHostPortTable.h"
#include "unit/httpd/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QelHttpd;
namespace CF = QelHttpd::ControlFrame;

namespace {

// Owns both descriptors and closes them in its destructor, so it has to be passed by reference; a
// copy would close the same numbers twice.
struct SocketPair {
    // -1 means not open. If socketpair fails, both stay that way and the destructor closes
    // nothing.
    int a = -1, b = -1;
    SocketPair()
    {
        // Only b is made non-blocking below. The reading side can then see that nothing has
        // arrived yet, whereas a read on a waits for the reply.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0)
            a = sv[0], b = sv[1];
        ::fcntl(b, F_SETFL, ::fcntl(b, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
    // A short write counts as a failure. The ASSERT returns from Send alone, so the calling test
    // still runs on.
    void Send(const std::vector<uint8_t>& bytes) const { ASSERT_EQ(::write(a, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

CF::Header Parse(std::array<uint8_t, 4> bytes) { return CF::ParseHeader(std::span<const uint8_t, 4>(bytes)); }

}  // namespace

TEST(ControlFrame, HeaderValidity)
{
    // The length is the low seven bits of byte 0 followed by byte 1: 0xFD, 0x00 gives 0x7D00, or
    // 32000. Accepted lengths run from 4, the header itself, to 32000, with 3 and 32001 just
    // outside.
    const struct {
        std::array<uint8_t, 4> bytes;
        bool valid;
        int length;
    } cases[] = {
        {{0x80, 0x04, 0x00, 0x40}, true, 4},
        {{0x80, 0x09, 0x00, 0x02}, true, 9},
        {{0xFD, 0x00, 0x00, 0x04}, true, 32000},
        {{0xFD, 0x01, 0x00, 0x04}, false, 32001},
        {{0x80, 0x03, 0x00, 0x40}, false, 3},
        {{0x80, 0x00, 0x00, 0x40}, false, 0},
        {{0x00, 0x04, 0x00, 0x40}, false, 4},  // bit 7 clear
        {{0x80, 0x04, 0x01, 0x40}, false, 4},  // byte 2 not 0
        {{0xFF, 0xFF, 0x00, 0x40}, false, 32767},
    };
    for (const auto& c : cases) {
        const CF::Header h = Parse(c.bytes);
        EXPECT_EQ(h.Valid, c.valid) << c.length;
        // Length and command are checked for refused headers too, so they must be filled in even
        // when Valid is false.
        EXPECT_EQ(h.Length, c.length);
        EXPECT_EQ(h.Command, c.bytes[3]);
    }
}

TEST(ControlFrame, PingReplyLayout)
{
    // The two values follow the header as 32-bit numbers, low byte first: 0x01020304 becomes 04 03
    // 02 01. The length in the header has its high byte first, 0x10 being the whole 16 bytes, and
    // the last four bytes stay zero.
    const auto r = CF::BuildPingReply(0x01020304, 2147483647);
    const std::array<uint8_t, 16> expected{0x80, 0x10, 0x00, 0x40, 0x04, 0x03, 0x02, 0x01,
                                           0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    EXPECT_EQ(r, expected);
    // The reply begins with the same kind of header as a request, so the ordinary parser must
    // accept it.
    EXPECT_TRUE(Parse({r[0], r[1], r[2], r[3]}).Valid);
    EXPECT_EQ(Parse({r[0], r[1], r[2], r[3]}).Length, 16);
}

TEST(ControlFrame, PlainSiteNames)
{
    const struct {
        // A std::string, so that a name can contain NUL. Those cases give their length explicitly;
        // without it "alpha\0x" would end at the NUL and become the valid name "alpha".
        std::string name;
        bool plain;
    } cases[] = {
        {"alpha", true},
        {"www.example.com", true},
        {"a~b", true},
        {"a b", true},
        {"caf\xC3\xA9", true},
        {"\xE7\xAB\x99\xE7\x82\xB9", true},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"~old", false},
        {"old~", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"../alpha", false},
        {std::string("alpha\0x", 7), false},
        {std::string("alpha\0", 6), false},
        {"al\npha", false},
        {"al\tpha", false},
        {"al\x7Fpha", false},
        {"al\xC2\x85pha", false},  // C1 control
        {"caf\xC3", false},        // cut sequence
        {"\xC0\xAF", false},       // overlong '/'
        {"\xED\xA0\x80", false},   // surrogate
        {"\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CF::IsPlainSiteName(c.name), c.plain) << '"' << c.name << '"';
}

TEST(ControlFrame, StartTimeFromEnvironment)
{
    // Serves both as the fallback and as the upper limit. Missing, empty, malformed or overflowing
    // text gives now, as does 1700000001, one second later, while a negative number such as -5 is
    // kept.
    const int64_t now = 1'700'000'000;
    const struct {
        std::optional<std::string_view> text;
        int64_t expected;
    } cases[] = {
        {std::nullopt, now},
        {"", now},
        {"1600000000", 1600000000},
        {"  1600000000 ", 1600000000},
        {"+1600000000", 1600000000},
        {"-5", -5},
        {"1700000001", now},  // in the future
        {"12x", now},
        {"99999999999999999999", now},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CF::ResolveStartTimeSec(c.text, now), c.expected) << (c.text ? *c.text : "<none>");
}

TEST(ControlFrame, ControlDescriptorFromEnvironment)
{
    EXPECT_EQ(CF::ParseControlFd("7"), 7);
    EXPECT_EQ(CF::ParseControlFd(" 12 "), 12);
    // The whole text must be a positive number that fits an int, apart from blanks around it. Zero
    // is refused along with negatives, and an unset variable is treated like an empty one.
    for (std::optional<std::string_view> bad : {std::optional<std::string_view>{}, std::optional<std::string_view>(""),
                                                std::optional<std::string_view>("x7"), std::optional<std::string_view>("7x"),
                                                std::optional<std::string_view>("0"), std::optional<std::string_view>("-3"),
                                                std::optional<std::string_view>("99999999999")})
        EXPECT_FALSE(CF::ParseControlFd(bad).has_value()) << (bad ? *bad : "<none>");
}

TEST(HttpdMainConfig, SiteDirectoryAndConnectionLimit)
{
    TempDir root;
    // A relative directory is resolved against the root, with ".." folded, and the result ends in
    // a slash. The limit is held between 0 and 2000, so 5000 becomes 2000 and -3 becomes 0; text
    // that is no number also gives 0. LimitConnPerIp wins when both keys are present.
    const struct {
        std::string conf;
        std::string dir;
        int32_t limit;
    } cases[] = {
        {"SiteConfigDir = siteconf\n", root.Dir() + "siteconf/", 0},
        {"SiteConfigDir = /etc/qel/sites/\n", "/etc/qel/sites/", 0},
        {"SiteConfigDir = a/../b\nLimitConnPerIp = 5000\n", root.Dir() + "b/", 2000},
        {"SiteConfigDir = s\nLimitConnPerIp = -3\n", root.Dir() + "s/", 0},
        {"SiteConfigDir = s\nLimitConnPerIp = many\n", root.Dir() + "s/", 0},
        {"SiteConfigDir = s\nMaxConnPerIp = 12\n", root.Dir() + "s/", 12},
        {"SiteConfigDir = s\nLimitConnPerIp = 7\nMaxConnPerIp = 12\n", root.Dir() + "s/", 7},
    };
    for (const auto& c : cases) {
        root.Write("qel.conf", c.conf);
        const auto config = HttpdMain::ReadMainConfig(root.Dir());
        EXPECT_EQ(config.SiteConfigDir, c.dir) << c.conf;
        EXPECT_EQ(config.MaxConnPerIp, c.limit) << c.conf;
    }
    // The root without its trailing slash reads the same file.
    root.Write("qel.conf", "SiteConfigDir = s\n");
    EXPECT_EQ(HttpdMain::ReadMainConfig(root.path.string()).SiteConfigDir, root.Dir() + "s/");
}

TEST(HttpdMainConfig, KeysNoProgramReadsAreWarnedWithTheirLine)
{
    TempDir root;
    root.Write("qel.conf", "SiteConfigDir = s\nSiteConfgDir = t\nSITELOGDIR = logs\nhttpd.maxconnperip = 3\n"
                           "# a comment\nmaxconnperIP = 4\nLogLevel = 2\n");
    const auto config = HttpdMain::ReadMainConfig(root.Dir());
    const std::string conf = root.Dir() + "qel.conf";
    EXPECT_EQ(config.Warnings,
              (std::vector<std::string>{
                  "* Warning: " + conf + ", line 2: the key 'SiteConfgDir' is read by no Qel program; it is ignored.",
                  "* Warning: " + conf + ", line 7: the key 'LogLevel' is read by no Qel program; it is ignored."}));
}

TEST(HttpdMainConfig, MissingFileOrDirectoryKeyThrows)
{
    TempDir root;
    EXPECT_ANY_THROW(HttpdMain::ReadMainConfig(root.Dir()));
    root.Write("qel.conf", "LimitConnPerIp = 3\n");
    try {
        HttpdMain::ReadMainConfig(root.Dir());
        // Reached only if the call above returned normally; without it a missing exception would
        // let the test pass.
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Site configuration file error: " + root.Dir() + "qel.conf has no SiteConfigDir");
    }
}

TEST(HttpdMainChannel, ReadNotifyCollectsSplitWritesAndFailsAtEnd)
{
    SocketPair p;
    // The pause makes the reader find two of its five bytes and then nothing for a while, so it
    // has to keep what it has and continue where it stopped.
    std::thread writer([&] {
        p.Send({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.Send({3, 4, 5});
    });
    std::array<uint8_t, 5> buf{};
    EXPECT_TRUE(HttpdMain::ReadNotify(p.b, buf));
    writer.join();
    EXPECT_EQ(buf, (std::array<uint8_t, 5>{1, 2, 3, 4, 5}));
    // An empty buffer is already full, so the call succeeds although no data is waiting.
    EXPECT_TRUE(HttpdMain::ReadNotify(p.b, std::span<uint8_t>()));

    // One byte followed by the end of the stream, when four are wanted: a partly filled buffer
    // must be reported as failure.
    p.Send({9});
    ::shutdown(p.a, SHUT_WR);
    std::array<uint8_t, 4> more{};
    EXPECT_FALSE(HttpdMain::ReadNotify(p.b, more));
}

TEST(HttpdMainChannel, ReadNotifyGivesUpOnSilence)
{
    SocketPair p;
    std::array<uint8_t, 4> buf{};
    const auto start = std::chrono::steady_clock::now();
    // The other end stays open and silent, so neither data nor an end of stream can finish the
    // call; only its own limit on tries does.
    EXPECT_FALSE(HttpdMain::ReadNotify(p.b, buf));
    // 600 empty tries 1 ms apart: well under a few seconds, not forever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpdMainChannel, FramesWhileRunning)
{
    SocketPair p;
    // Has to be set before the first frame, because OnParentNotify leaves the channel unread while
    // it is false, as the end of this test shows.
    HttpdMain::IsRunning = true;

    // Ping: the 16-byte reply with this process's figures.
    p.Send({0x80, 0x04, 0x00, 0x40});
    HttpdMain::OnParentNotify(p.b);
    std::array<uint8_t, 16> reply{};
    ASSERT_EQ(::read(p.a, reply.data(), reply.size()), 16);
    EXPECT_EQ(reply[0], 0x80);
    EXPECT_EQ(reply[1], 0x10);
    EXPECT_EQ(reply[3], 0x40);
    // Joins the two low bytes of the first value, low byte first: 0x2C, 0x01 would be 300.
    EXPECT_GT(reply[4] | reply[5] << 8, 0) << "resident memory in MiB";

    // A bad header drops what follows in one read; the next frame is read.
    p.Send({0x00, 0x04, 0x00, 0x40});
    HttpdMain::OnParentNotify(p.b);
    // Sent only after the bad header has been handled. Had both been waiting together, the ping
    // could have been dropped with it.
    p.Send({0x80, 0x04, 0x00, 0x40});
    HttpdMain::OnParentNotify(p.b);
    ASSERT_EQ(::read(p.a, reply.data(), reply.size()), 16);

    // Command 16: the first port of a site stays; port 0 or no name: nothing.
    auto port = [](uint16_t value, std::string_view name) {
        // Four header bytes, two for the port, then the name: "lifeSiteA" gives 15. The length is
        // written high byte first but the port low byte first, so 8001, 0x1F41, goes out as 41 1F.
        const std::size_t length = 6 + name.size();
        std::vector<uint8_t> f{uint8_t(0x80 | (length >> 8)), uint8_t(length & 0xFF), 0, 16, uint8_t(value & 0xFF),
                               uint8_t(value >> 8)};
        for (char c : name)
            f.push_back(static_cast<uint8_t>(c));
        return f;
    };
    // The order is part of the check. Port 0 comes first and must not take the site's entry, or
    // 8001 could not be stored; 8002 then must not replace it.
    for (const auto& frame : {port(0, "lifeSiteA"), port(8001, "lifeSiteA"), port(8002, "lifeSiteA"), port(8003, "")}) {
        p.Send(frame);
        HttpdMain::OnParentNotify(p.b);
    }
    EXPECT_EQ(AppHostPortTable::Shared().TryGet("lifeSiteA"), std::optional<uint16_t>(8001));

    // Nothing is read while the server is not running.
    HttpdMain::IsRunning = false;
    p.Send({0x80, 0x04, 0x00, 0x40});
    HttpdMain::OnParentNotify(p.b);
    uint8_t left[4];
    // Reads from b, the server's own end, to show that all four bytes of the frame are still
    // there.
    EXPECT_EQ(::read(p.b, left, sizeof left), 4);
}
