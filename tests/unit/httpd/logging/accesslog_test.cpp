#include "unit/httpd/TextShape.h"

#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "httpd/logging/AccessLogWriter.h"
#include "httpd/logging/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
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
    std::string name = "@qel-httpd-accesslog-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    UniqueFd fd{QelCommon::UnixSocketApis::CreateAndBindLocalDgramSocket(name)};
    static inline std::atomic<int> counter{0};

    struct Datagram {
        std::string site;
        std::string payload;
    };
    std::optional<Datagram> Next(int waitMs = 3000)
    {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return std::nullopt;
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
    const std::string date = line.substr(9, rest - 9);
    const std::string shape = TextShape(date);
    EXPECT_TRUE(shape == "9999/99/99 99:99:99 +99:99" || shape == "9999/99/99 99:99:99 -99:99") << date;

    r.MappedPath = "/b";
    EXPECT_EQ(Member(AccessLogWriter::BuildLine(r), "PATH"), "\"/a\"") << "a mapped path of the same length is not shown";
}

TEST(AccessLog, EveryLineFitsAnEmptyBatch)
{
    AccessLogInfo r = Record("s");
    r.Host = std::string(100000, '"');
    r.Path = std::string(100000, '<');
    r.MappedPath = "/x";
    r.Query = AccessLogInfo::CutChars(std::string(5000 * 4, '\xF0'), 1024);  // invalid bytes: 6 each
    r.Method = std::string(1000, 'G');
    const std::string line = AccessLogWriter::BuildLine(r);
    EXPECT_LT(line.size(), AccessLogWriter::kBatchBuffer);
    EXPECT_GT(line.size(), AccessLogWriter::kBatchBuffer - 8) << "the path takes the room that is left";
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("\", \"QUERY\":\""), std::string::npos);

    std::vector<uint8_t> buffer(AccessLogWriter::kBatchBuffer);
    EXPECT_EQ(Log::ParseLog(r, buffer, 0), int(line.size()));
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
    writer.WriteSiteLog(Record("unknown"));

    AccessLogInfo r = Record("site");
    r.Query = std::string(2000, 'q');
    r.ElapsedMs = 0;
    r.Output(writer);
    r.Output(writer);
    EXPECT_EQ(r.Query.size(), 1024u);
    writer.RemoveSite("site");  // sends the queue at once
    const auto lines = daemon.Lines(2, 300);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Member(lines[0], "QUERY"), "\"" + std::string(1024, 'q') + "\"");
    EXPECT_FALSE(writer.HasSite("site"));
}

TEST(AccessLog, ASiteFoundMissingIsLoggedOnceAddedAndDroppedOnceRemoved)
{
    Daemon daemon;
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    writer.AddSite("other");
    writer.WriteSiteLog(Record("late", "/before"));  // no such site yet: dropped
    writer.WriteSiteLog(Record("late", "/before"));
    writer.AddSite("late");
    writer.WriteSiteLog(Record("late", "/added"));
    writer.WriteSiteLog(Record("other", "/other"));
    writer.WriteSiteLog(Record("late", "/again"));
    writer.RemoveSite("late");  // sends its queue at once
    writer.WriteSiteLog(Record("late", "/after"));
    writer.AddSite("late");
    writer.RemoveSite("late");
    const auto lines = daemon.Lines(4, 300);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Member(lines[0], "PATH"), "\"/added\"");
    EXPECT_EQ(Member(lines[1], "PATH"), "\"/again\"");
    EXPECT_EQ(writer.Queued("other"), 1);
}

TEST(AccessLog, SixtyFirstRecordFlushesAtOnce)
{
    Daemon daemon;
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    writer.AddSite("site");
    for (int i = 0; i < 60; ++i)
        writer.WriteSiteLog(Record("site", "/p" + std::to_string(i)));
    EXPECT_FALSE(daemon.Next(200)) << "60 records wait";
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
    writer.AddSite("site");
    g_now = start + 100;
    writer.WriteSiteLog(Record("site"));
    g_now = start + 3000;
    writer.FlushTick();
    g_now = start + 10000;
    writer.FlushTick();
    EXPECT_FALSE(daemon.Next(200));
    g_now = start + 10001;
    writer.FlushTick();
    EXPECT_EQ(daemon.Lines(1).size(), 1u);

    // The flush moved the interval: the next record waits for its own.
    writer.WriteSiteLog(Record("site"));
    g_now = start + 20001;
    writer.FlushTick();
    EXPECT_FALSE(daemon.Next(200));
    g_now = start + 20002;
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
    writer.WriteSiteLog(Record("site", "/" + std::string(11800, 'b')));
    writer.WriteSiteLog(Record("site", "/c"));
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

namespace {

// Fills the stand-in daemon's queue with one-byte datagrams until it takes
// no more, so that the next send waits.
int Jam(const Daemon& daemon)
{
    UniqueFd jammer(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto address = QelCommon::UnixSocketApis::CreateSockaddr_un(daemon.name);
    int sent = 0;
    while (sent < 10000 && ::sendto(jammer.Get(), "j", 1, MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(address.data()),
                                    static_cast<socklen_t>(address.size())) == 1)
        ++sent;
    return sent;
}

// Everything the stand-in daemon receives: site-log lines and system texts.
struct Received {
    std::vector<std::string> lines;
    std::vector<std::string> texts;

    // Reads until `done` holds or nothing comes for waitMs.
    template <class Done>
    void ReadUntil(Daemon& daemon, Done done, int waitMs = 3000)
    {
        std::vector<uint8_t> buf(70000);
        while (!done(*this)) {
            pollfd p{daemon.fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, waitMs) != 1)
                return;
            const ssize_t r = ::recv(daemon.fd.Get(), buf.data(), buf.size(), 0);
            if (r < 4)
                continue;  // jam
            const std::size_t n = buf[1];
            const std::string payload(buf.begin() + 4 + n, buf.begin() + r);
            if (buf[0] == 1) {
                texts.push_back(payload);
                continue;
            }
            for (std::size_t start = 0; start < payload.size();) {
                const std::size_t end = payload.find('\n', start);
                lines.push_back(payload.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    int64_t Reported(const std::string& site) const
    {
        int64_t sum = 0;
        const std::string tail = " access-log records for site " + site;
        for (const auto& t : texts)
            if (t.starts_with("dropped ") && t.ends_with(tail))
                sum += std::stoll(t.substr(8));
        return sum;
    }
};

// The send time-out of the senders a test makes, restored afterwards.
struct SendTimeout {
    explicit SendTimeout(long ms) { QelCommon::QelMessageSender::SetSendTimeoutMs(ms); }
    ~SendTimeout() { QelCommon::QelMessageSender::SetSendTimeoutMs(QelCommon::QelMessageSender::kSocketTimeoutMs); }
};

}  // namespace

// A flush has taken every record and waits for a busy daemon with its last
// batch; meanwhile records pile up past the queue's bound, and those
// beyond it are dropped and counted. When the daemon takes the batch, the
// flush restarts by itself (the clock stands still and no record follows,
// so nothing else would start one) until the queue is empty, and the drop
// report follows at once: lines received + reported drops = records.
TEST(AccessLog, OverloadIsDrainedWithoutATriggerAndItsDropsReported)
{
    Daemon daemon;
    SendTimeout timeout(20000);
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    writer.AddSite("busy");
    ASSERT_GT(Jam(daemon), 0);

    const int first = AccessLogFlusher::kFlushCount + 1;
    for (int i = 0; i < first; ++i)
        writer.WriteSiteLog(Record("busy", "/r" + std::to_string(i)));
    for (int i = 0; i < 500 && writer.Queued("busy") > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(writer.Queued("busy"), 0) << "the flush took the first records";
    const int total = AccessLogWriter::kMaxQueued + 1000;
    for (int i = first; i < total; ++i)
        writer.WriteSiteLog(Record("busy", "/r" + std::to_string(i)));
    const int64_t dropped = writer.Dropped("busy");
    EXPECT_GT(dropped, 0);

    Received got;
    got.ReadUntil(daemon, [&](const Received& r) { return int64_t(r.lines.size()) + r.Reported("busy") >= total; });
    EXPECT_EQ(int64_t(got.lines.size()), total - dropped) << "every queued record is sent";
    EXPECT_EQ(got.Reported("busy"), dropped);
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(Member(got.lines.front(), "PATH"), "\"/r0\"");
    for (std::size_t i = 1; i < got.lines.size(); ++i) {
        const int a = std::stoi(Member(got.lines[i - 1], "PATH").substr(3));
        const int b = std::stoi(Member(got.lines[i], "PATH").substr(3));
        ASSERT_LT(a, b) << "records keep their order";
    }
    EXPECT_EQ(writer.Dropped("busy"), 0);
}

// A batch that finds no daemon is kept, ahead of the queue, and neither
// dropped nor counted; the flush ends, the site's later records wait
// behind it (no flush is started for each), and so does the stop's flush.
// Once the daemon is there, the retry that comes kRetryMs after the last
// flush sends every record once, in order.
TEST(AccessLog, UnsentBatchIsKeptInOrderAndRetried)
{
    const std::string name = "@qel-httpd-accesslog-absent-" + std::to_string(::getpid());
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(name), &FakeClock);
    g_now += 100000;
    writer.AddSite("site");
    const int total = 300;
    for (int i = 0; i < total; ++i)
        writer.WriteSiteLog(Record("site", "/r" + std::to_string(i)));
    writer.FlushAll();  // waits for the flush the 61st record started
    EXPECT_GT(writer.Unsent("site"), 0);
    EXPECT_EQ(writer.Unsent("site") + writer.Queued("site"), total) << "nothing is lost";
    EXPECT_EQ(writer.Dropped("site"), 0) << "nor counted";

    Daemon daemon;
    daemon.fd = UniqueFd(QelCommon::UnixSocketApis::CreateAndBindLocalDgramSocket(name));
    writer.WriteSiteLog(Record("site", "/r" + std::to_string(total)));
    writer.RetryTick();
    EXPECT_FALSE(daemon.Next(200)) << "the retry waits for its time";
    g_now += AccessLogFlusher::kRetryMs;
    writer.RetryTick();
    const auto lines = daemon.Lines(total + 1);
    ASSERT_EQ(lines.size(), std::size_t(total + 1));
    for (int i = 0; i <= total; ++i)
        ASSERT_EQ(Member(lines[i], "PATH"), "\"/r" + std::to_string(i) + "\"") << "in order, each once";
    EXPECT_FALSE(daemon.Next(100));
    EXPECT_EQ(writer.Unsent("site") + writer.Queued("site"), 0);
}

// Records beyond the bound (kept lines count against it) are dropped and
// counted; drop reports come at most once a minute, a report the daemon
// did not take is counted again, and whatever is left when the site is
// removed is reported then.
TEST(AccessLog, DropsBeyondTheBoundAreReportedAtMostOnceAMinute)
{
    Daemon daemon;
    SendTimeout timeout(100);
    AccessLogWriter writer(std::make_shared<QelCommon::QelMessageSender>(daemon.name), &FakeClock);
    const int64_t start = g_now += 1000000;
    writer.AddSite("slow");
    const int over = 60;
    const std::vector<std::string> report{"dropped 60 access-log records for site slow"};
    // The daemon is busy past the send time-out: the first flush keeps its
    // batch, the records after it fill the queue up to the bound, and the
    // stop's flush cannot send them either. Then the daemon takes again.
    auto overfill = [&] {
        ASSERT_GT(Jam(daemon), 0);
        for (int i = 0; i <= AccessLogFlusher::kFlushCount; ++i)
            writer.WriteSiteLog(Record("slow"));
        for (int i = 0; i < 500 && writer.Unsent("slow") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(writer.Unsent("slow"), AccessLogFlusher::kFlushCount + 1);
        for (int i = AccessLogFlusher::kFlushCount + 1; i < AccessLogWriter::kMaxQueued + 1 + over; ++i)
            writer.WriteSiteLog(Record("slow"));
        EXPECT_EQ(writer.Unsent("slow") + writer.Queued("slow"), AccessLogWriter::kMaxQueued + 1);
        writer.FlushAll();
        EXPECT_EQ(writer.Dropped("slow"), over) << "a report the daemon did not take is counted again";
        Received jam;
        jam.ReadUntil(daemon, [](const Received&) { return false; }, 300);
        EXPECT_TRUE(jam.lines.empty() && jam.texts.empty());
    };
    auto receive = [&](int lines) {
        Received got;
        for (int tries = 0; tries < 40; ++tries) {
            got.ReadUntil(daemon, [&](const Received& r) { return int(r.lines.size()) >= lines; }, 300);
            if (int(got.lines.size()) >= lines)
                break;
            // A batch the daemon did not take in time waits for the next
            // retry, as the control loop makes them.
            g_now += AccessLogFlusher::kRetryMs;
            writer.RetryTick();
        }
        got.ReadUntil(daemon, [](const Received&) { return false; }, 300);
        return got;
    };

    overfill();
    g_now = start + AccessLogFlusher::kRetryMs;
    writer.RetryTick();
    auto got = receive(AccessLogWriter::kMaxQueued + 1);
    EXPECT_EQ(int(got.lines.size()), AccessLogWriter::kMaxQueued + 1) << "every kept record is sent";
    EXPECT_TRUE(got.texts.empty()) << "within a minute of the report that failed";

    g_now = start + 59999;
    writer.FlushTick();
    EXPECT_TRUE(receive(0).texts.empty());
    g_now = start + 60000;
    writer.FlushTick();
    EXPECT_EQ(receive(0).texts, report);
    EXPECT_EQ(writer.Dropped("slow"), 0);

    overfill();
    g_now += 1000;
    std::thread remove([&] { writer.RemoveSite("slow"); });  // sends while this thread reads
    got = receive(AccessLogWriter::kMaxQueued + 1);
    remove.join();
    EXPECT_EQ(int(got.lines.size()), AccessLogWriter::kMaxQueued + 1);
    EXPECT_EQ(got.texts, report);
}

// A recycled record comes back as a new one: nothing of the last request,
// its own start time.
TEST(AccessLogInfo, RecycledRecordStartsAfresh)
{
    auto old = AccessLogInfo::New();
    AccessLogInfo* const address = old.get();
    old->SiteName = "a-site-name-longer-than-a-short-string";
    old->ClientIp = "192.0.2.1";
    old->Host = "example.org";
    old->Method = "GET";
    old->Path = "/a/long/path/to/some/file.html";
    old->MappedPath = "/a/long/path/to/some/file.html";
    old->Query = "x=1";
    old->Status = 404;
    old->ElapsedMs = 17;
    old->OutputDone = true;
    old->StartUtcMsec = 1;
    old->StartMonoMsec = 1;
    AccessLogInfo::Recycle(std::move(old));

    const AccessLogInfo fresh;
    const auto record = AccessLogInfo::New();
    EXPECT_EQ(record.get(), address);
    for (const std::string* text : {&record->SiteName, &record->ClientIp, &record->Host, &record->Method,
                                    &record->Path, &record->MappedPath, &record->Query})
        EXPECT_TRUE(text->empty());
    EXPECT_EQ(record->Status, fresh.Status);
    EXPECT_EQ(record->ElapsedMs, 0);
    EXPECT_FALSE(record->OutputDone);
    EXPECT_GE(record->StartUtcMsec, fresh.StartUtcMsec);
    EXPECT_GE(record->StartMonoMsec, fresh.StartMonoMsec);
}
