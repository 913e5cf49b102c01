/*
 * Checks the access log from the JSON text of one record to the datagrams that reach the log
 * daemon. A writer queues lines per registered site and sends them as one batch when enough
 * records wait, when the interval has passed, when the next line does not fit, or when it is told
 * to flush or drop the site. The tests bind a datagram socket in the daemon's place, give the
 * writer its name and read back what arrives. Time comes from a fake clock that stands still
 * unless a test moves it, so no batch leaves by age unexpectedly.
 */
#include "TextShape.h"

#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "httpd/core/AccessLogWriter.h"
#include "httpd/core/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace QelHttpd::Log;
namespace Log = QelHttpd::Log;
using QelCommon::UniqueFd;

namespace {

// A stand-in for the log daemon on its own abstract name.
struct Daemon {
    // Process id and counter keep the name unique between test processes and between daemons of
    // one process. It must stay declared before the socket, whose initializer reads it.
    std::string name = "@qel-httpd-accesslog-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    UniqueFd fd{QelCommon::UnixSocketApis::CreateAndBindLocalDgramSocket(name)};
    static inline std::atomic<int> counter{0};

    struct Datagram {
        std::string site;
        std::string payload;
    };
    // Waits for one datagram: a first byte of 2, the site length in one byte, the payload length
    // in two with the high byte first, then site and payload. A payload of 15,000 bytes has the
    // length bytes 0x3A 0x98. The result is empty after the wait, and also for a datagram that is
    // too short or starts differently.
    std::optional<Datagram> Next(int waitMs = 3000)
    {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return std::nullopt;
        // Larger than the longest datagram the header can describe, 4 + 255 + 65535 = 65794 bytes,
        // so recv cuts nothing off.
        std::vector<uint8_t> buf(70000);
        const ssize_t r = ::recv(fd.Get(), buf.data(), buf.size(), 0);
        if (r < 4 || buf[0] != 2)
            return std::nullopt;
        const std::size_t n = buf[1];
        const std::size_t len = std::size_t(buf[2]) << 8 | buf[3];
        EXPECT_EQ(std::size_t(r), 4 + n + len);
        return Datagram{std::string(buf.begin() + 4, buf.begin() + 4 + n),
                        std::string(buf.begin() + 4 + n, buf.begin() + 4 + n + len)};
    }
    // Lines of the datagrams that come within the wait, up to `want` lines.
    std::vector<std::string> Lines(std::size_t want, int waitMs = 3000)
    {
        std::vector<std::string> lines;
        // The count is checked between datagrams only, so a batch is always split whole and the
        // result can exceed the wanted number. The wait applies to each datagram, not to the call
        // as a whole.
        while (lines.size() < want) {
            auto d = Next(waitMs);
            if (!d)
                break;
            for (std::size_t start = 0; start < d->payload.size();) {
                const std::size_t end = d->payload.find('\n', start);
                EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
                if (end == std::string::npos)
                    break;
                lines.push_back(d->payload.substr(start, end - start));
                start = end + 1;
            }
        }
        return lines;
    }
};

// Shared by the tests in this process, so a test that needs certain times works from an offset and
// not from this first value.
std::atomic<int64_t> g_now{1'000'000};
int64_t FakeClock() { return g_now.load(); }

AccessLogInfo Record(std::string site, std::string path = "/index.html")
{
    AccessLogInfo r;
    r.SiteName = std::move(site);
    r.ClientIp = "127.0.0.1";
    r.Host = "example.com";
    r.Method = "GET";
    r.Path = path;
    r.MappedPath = path;
    r.Query = "a=1";
    r.Status = 200;
    r.ElapsedMs = 5;
    return r;
}

// Returns the value as it stands in the line: a string with its quotes, a number as bare digits.
std::string Member(const std::string& line, const std::string& key)
{
    // Escaping leaves no raw double quote inside a value.
    const std::string name = "\"" + key + "\":";
    const std::size_t at = line.find(name);
    if (at == std::string::npos)
        return "<missing>";
    const std::size_t start = at + name.size();
    const std::size_t end =
        line[start] == '"' ? line.find('"', start + 1) + 1 : line.find_first_not_of("0123456789", start);
    return line.substr(start, end - start);
}

}  // namespace

TEST(AccessLog, JsonFormatEscapesCharacters)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"/plain/path-1.html", "/plain/path-1.html"},
        {"caf\xC3\xA9", "caf\\u00E9"},
        {"\t\n\r\b\f\x01\x1f", "\\t\\n\\r\\b\\f\\u0001\\u001F"},
        {"\"&'+<>`\\", "\\u0022\\u0026\\u0027\\u002B\\u003C\\u003E\\u0060\\\\"},
        {"\x7f", "\\u007F"},
        {"\xE4\xB8\xAD", "\\u4E2D"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"a\xFF" "b\xC3", "a\\uFFFDb\\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Log::JsonFormat(c.in), c.out) << c.in;
    // The two letters and a six-character escape need 8 characters; with a limit of 7 the escape
    // is left out whole.
    EXPECT_EQ(AccessLogWriter::JsonFormat("ab\xC3\xA9", 7), "ab") << "an escape is never split";
}

TEST(AccessLog, LineFormat)
{
    AccessLogInfo r = Record("s", "/a");
    r.MappedPath = "/index.php";
    r.Host = "ex\"ample";
    r.Status = 404;
    r.ElapsedMs = 12;
    const std::string line = AccessLogWriter::BuildLine(r);
    const std::size_t rest = line.find("\", \"UIP\"");
    ASSERT_NE(rest, std::string::npos);
    EXPECT_EQ(line.substr(rest),
              "\", \"UIP\":\"127.0.0.1\", \"HOST\":\"ex\\u0022ample\", \"VERB\":\"GET\", \"PATH\":\"/a @TO "
              "/index.php\", \"QUERY\":\"a=1\", \"STATUS\":404, \"TIME\":12}\n");
    // The date starts after the nine characters that open the line. It changes with each run and
    // its offset with the time zone, so only its shape is compared.
    const std::string date = line.substr(9, rest - 9);
    const std::string shape = TextShape(date);
    EXPECT_TRUE(shape == "9999/99/99 99:99:99 +99:99" || shape == "9999/99/99 99:99:99 -99:99") << date;

    // The mapped path is shown after @TO only when its length differs from that of the path; /a
    // and /b are equally long.
    r.MappedPath = "/b";
    EXPECT_EQ(Member(AccessLogWriter::BuildLine(r), "PATH"), "\"/a\"") << "a mapped path of the same length is not shown";
}

TEST(AccessLog, EveryLineFitsAnEmptyBatch)
{
    AccessLogInfo r = Record("s");
    r.Host = std::string(100000, '"');
    r.Path = std::string(100000, '<');
    r.MappedPath = "/x";
    // 1024 characters remain, which escape to 6144 bytes.
    r.Query = AccessLogInfo::CutChars(std::string(5000 * 4, '\xF0'), 1024);  // invalid bytes: 6 each
    r.Method = std::string(1000, 'G');
    const std::string line = AccessLogWriter::BuildLine(r);
    EXPECT_LT(line.size(), AccessLogWriter::kBatchBuffer);
    // The path is cut between escapes of six bytes each, so a few bytes at the end can stay
    // unused.
    EXPECT_GT(line.size(), AccessLogWriter::kBatchBuffer - 8) << "the path takes the room that is left";
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("\", \"QUERY\":\""), std::string::npos);

    std::vector<uint8_t> buffer(AccessLogWriter::kBatchBuffer);
    EXPECT_EQ(Log::ParseLog(r, buffer, 0), int(line.size()));
    // The line is at most 7 bytes shorter than the buffer, so starting at 10 it cannot fit.
    EXPECT_EQ(Log::ParseLog(r, buffer, 10), 10) << "a line that does not fit leaves the offset";
}

TEST(AccessLog, OutputLogsOnceWithTheQueryCut)
{
    Daemon daemon;
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    writer.AddSite("site");

    AccessLogInfo noSite = Record("");
    noSite.Output(writer);
    EXPECT_FALSE(noSite.OutputDone) << "a record without site is never queued";
    // A site that was not added has no queue, so this record must not turn up among the lines
    // below.
    writer.WriteSiteLog(Record("unknown"));

    AccessLogInfo r = Record("site");
    r.Query = std::string(2000, 'q');
    r.ElapsedMs = 0;
    r.Output(writer);
    r.Output(writer);
    EXPECT_EQ(r.Query.size(), 1024u);
    writer.RemoveSite("site");  // sends the queue at once
    // Asks for one line more than expected, so that a second copy from the repeated Output call
    // would be seen.
    const auto lines = daemon.Lines(2, 300);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Member(lines[0], "QUERY"), "\"" + std::string(1024, 'q') + "\"");
    EXPECT_FALSE(writer.HasSite("site"));
}

TEST(AccessLog, SixtyFirstRecordFlushesAtOnce)
{
    Daemon daemon;
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    writer.AddSite("site");
    for (int i = 0; i < 60; ++i)
        writer.WriteSiteLog(Record("site", "/p" + std::to_string(i)));
    EXPECT_FALSE(daemon.Next(200)) << "60 records wait";
    // This record brings the queue to 61 and leaves in the same batch as the 60 before it, in the
    // order written.
    writer.WriteSiteLog(Record("site", "/p60"));
    const auto lines = daemon.Lines(61);
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(Member(lines[0], "PATH"), "\"/p0\"");
    EXPECT_EQ(Member(lines[60], "PATH"), "\"/p60\"");
}

TEST(AccessLog, TickSendsASingleRecordAfterTheInterval)
{
    Daemon daemon;
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    const int64_t start = g_now += 100000;
    // The interval of the site starts here, so the clock has to be at the start value already.
    writer.AddSite("site");
    g_now = start + 100;
    writer.WriteSiteLog(Record("site"));
    g_now = start + 3000;
    writer.FlushTick();
    g_now = start + 10000;
    writer.FlushTick();
    EXPECT_FALSE(daemon.Next(200));
    g_now = start + 10001;
    // The age must exceed 10,000, not just reach it. It counts from the start of the interval and
    // not from the record, which is only 9,901 old now.
    writer.FlushTick();
    EXPECT_EQ(daemon.Lines(1).size(), 1u);

    // The flush moved the interval: the next record waits for its own.
    writer.WriteSiteLog(Record("site"));
    g_now = start + 20001;
    writer.FlushTick();
    EXPECT_FALSE(daemon.Next(200));
    g_now = start + 20002;
    // The last flush was at 10001, so 20001 is exactly one interval later and still waits, while
    // 20002 is past it. Here the write itself sends both records, without a tick.
    writer.WriteSiteLog(Record("site"));  // a record arriving late flushes too
    EXPECT_EQ(daemon.Lines(2).size(), 2u);
}

TEST(AccessLog, LineThatDoesNotFitStartsTheNextBatch)
{
    Daemon daemon;
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    writer.AddSite("site");
    // 15,000 bytes stay below the send mark; 12,000 more do not fit.
    writer.WriteSiteLog(Record("site", "/" + std::string(14800, 'a')));
    // This line sends the waiting batch without itself and opens the next one, which the short
    // record then joins.
    writer.WriteSiteLog(Record("site", "/" + std::string(11800, 'b')));
    writer.WriteSiteLog(Record("site", "/c"));
    // The second batch is below every limit, so it leaves only through this call.
    writer.FlushAll();
    auto first = daemon.Next(300);
    auto second = daemon.Next(300);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->site, "site");
    EXPECT_NE(first->payload.find("/aaa"), std::string::npos);
    EXPECT_EQ(first->payload.find("/bbb"), std::string::npos);
    EXPECT_NE(second->payload.find("/bbb"), std::string::npos);
    EXPECT_NE(second->payload.find("\"/c\""), std::string::npos);
    EXPECT_FALSE(daemon.Next(100));
    EXPECT_TRUE(writer.HasSite("site")) << "sites stay registered";
}
