#include "LogdTestSupport.h"

#include "logd/SysLogWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace LogdTest;
using QelLogServer::SysLogWriter;

TEST(SysLogWriter, LinesAndRestart)
{
    TempDir dir;
    FakeClock clock;
    const std::string path = dir / "logs/sys.log";
    SysLogWriter writer(path, clock.Clock());
    const std::string stamp = SysLogWriter::FormatLine(QelLogServer::LocalTime(clock.wall), "\n");
    ASSERT_EQ(stamp.size(), 17u);
    const std::string prefix = stamp.substr(0, 16);

    writer.Write("one\n");
    writer.Write("two");
    writer.Write(" \t\r\n");
    SysLogWriter(" ", clock.Clock()).Write("no path");
    // Every entry ends with one line break.
    EXPECT_EQ(ReadFile(path), prefix + "one\n" + prefix + "two\n");
    EXPECT_EQ(Mode(path), 0640);

    // At 3,000,000 bytes the file starts again with the next entry.
    WriteFile(path, std::string(SysLogWriter::kRestartAt - 1, 'x'));
    writer.Write("kept");
    EXPECT_EQ(ReadFile(path).size(), static_cast<std::size_t>(SysLogWriter::kRestartAt - 1) + prefix.size() + 5);
    writer.Write("fresh");
    EXPECT_EQ(ReadFile(path), prefix + "fresh\n");
}

TEST(SysLogWriter, FormatsLocalTime)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(SysLogWriter::FormatLine(t, "text"), "20260102030405: text\n");
}

TEST(SysLogWriter, NeverWritesThroughALink)
{
    TempDir dir;
    WriteFile(dir / "target", "keep");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "sys.log").c_str()), 0);
    testing::internal::CaptureStderr();
    SysLogWriter::Write(dir / "sys.log", "entry");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

// Every entry is one line: breaks at the ends are dropped, those inside
// become a visible separator, so a text cannot forge a line of its own.
TEST(SysLogWriter, EveryEntryIsOneLine)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mday = 1;
    const std::string stamp = "20260101000000: ";
    struct Case {
        const char* what;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"plain", "text", "text"},
        {"trailing LF", "text\n", "text"},
        {"trailing CRLF", "text\r\n", "text"},
        {"leading and trailing breaks", "\n\r\n*** failure\n\n", "*** failure"},
        {"LF inside", "Use privateKey file failure: \n-->", "Use privateKey file failure:  | -->"},
        {"CR inside", "a\rb", "a | b"},
        {"CRLF inside is one break", "a\r\nb", "a | b"},
        {"LF CR inside is two", "a\n\rb", "a |  | b"},
        {"a forged record after a break", "stderr: x\n20260101000000: QelHttpd: forged\n",
         "stderr: x | 20260101000000: QelHttpd: forged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SysLogWriter::FormatLine(t, c.text), stamp + c.line + "\n");
    }
}

// Lines that cannot be written are counted; the count is the first line
// once writing works again.
TEST(SysLogWriter, CountsTheLinesItCouldNotWrite)
{
    TempDir dir;
    FakeClock clock;
    SysLogWriter writer("/dev/full", clock.Clock());
    testing::internal::CaptureStderr();
    writer.Write("lost one");
    writer.Write("lost two");
    EXPECT_FALSE(writer.WriteReport("a report is not counted"));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(writer.Dropped(), 2u);
    // One report of the failure, not one per line.
    EXPECT_EQ(console.find("cannot write"), console.rfind("cannot write")) << console;

    writer.LogFilePathAndName = dir / "sys.log";
    writer.Write("back");
    EXPECT_EQ(writer.Dropped(), 0u);
    const std::string prefix = SysLogWriter::FormatLine(QelLogServer::LocalTime(clock.wall), "").substr(0, 16);
    EXPECT_EQ(ReadFile(dir / "sys.log"),
              prefix + "QelLogd: dropped 2 system-log lines: sys.log could not be written\n" + prefix + "back\n");
}

// A line that comes up short (the file-size limit stands in for a disk
// filling up mid-write) is cut back: sys.log keeps only whole lines.
TEST(SysLogWriter, ShortWriteIsCutBack)
{
    TempDir dir;
    FakeClock clock;
    const std::string path = dir / "sys.log";
    SysLogWriter writer(path, clock.Clock());
    writer.Write("first");
    const std::string before = ReadFile(path);
    {
        FileSizeLimit limit(before.size() + 10);
        testing::internal::CaptureStderr();
        writer.Write("a line longer than the ten bytes left");
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(writer.Dropped(), 1u);
    writer.Write("second");
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find(": QelLogd: dropped 1 system-log lines"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(": second\n")) << text;
}
