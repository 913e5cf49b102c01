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
    // A text with its own line break keeps it; any other ends with one.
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
