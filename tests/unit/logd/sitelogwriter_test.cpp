#include "LogdTestSupport.h"

#include "common/QelFuncs.h"
#include "logd/FileBudget.h"
#include "logd/LogArchive.h"
#include "logd/SiteLogWriter.h"
#include "logd/SysLogWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using namespace LogdTest;
using QelLogServer::SiteLogWriter;

namespace {

std::string Record(char c, std::size_t n) { return std::string(n, c); }

// The archives of a site's log in the directory.
std::vector<std::string> Archives(const TempDir& dir, const std::string& site)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(site + ".") && name.ends_with(".gz"))
            found.push_back(entry.path().string());
    }
    return found;
}

}  // namespace

// Records of 3000 bytes just after start: the first waits, the second's
// arrival writes it out (nothing was ever written), the third is only
// appended (3000 bytes waiting, below 4096), the fourth writes the second
// and third.
TEST(SiteLogWriter, BuffersUntilTheRulesSayWrite)
{
    TempDir dir;
    FakeClock clock;
    SiteLogWriter writer(dir / "site", clock.Clock());
    const std::string a = Record('a', 3000), b = Record('b', 3000), c = Record('c', 3000), d = Record('d', 3000);

    writer.Add(AsBytes(a));
    EXPECT_FALSE(Exists(dir / "site"));
    writer.Add(AsBytes(b));
    EXPECT_EQ(ReadFile(dir / "site"), a);
    clock.seconds += 60;
    writer.Add(AsBytes(c));
    EXPECT_EQ(ReadFile(dir / "site"), a);
    EXPECT_EQ(writer.Buffered(), 6000u);
    writer.Add(AsBytes(d));
    EXPECT_EQ(ReadFile(dir / "site"), a + b + c);
    EXPECT_EQ(writer.Buffered(), 3000u);
    EXPECT_EQ(writer.FileLength(), 9000);

    writer.Dispose();
    EXPECT_EQ(ReadFile(dir / "site"), a + b + c + d);
    EXPECT_EQ(Mode(dir / "site"), 0640);
    // Nothing is taken after disposal.
    writer.Add(AsBytes(a));
    EXPECT_EQ(writer.Buffered(), 0u);
}

TEST(SiteLogWriter, IdleBufferIsWrittenOutAfter61Seconds)
{
    TempDir dir;
    FakeClock clock;
    SiteLogWriter writer(dir / "site", clock.Clock());
    writer.Add(AsBytes("first\n"));
    // Never written out before: idle from the start.
    writer.WriteOutIfIdle();
    EXPECT_EQ(ReadFile(dir / "site"), "first\n");

    writer.Add(AsBytes("second\n"));
    clock.seconds += 60;
    writer.WriteOutIfIdle();
    EXPECT_EQ(ReadFile(dir / "site"), "first\n");
    clock.seconds += 1;
    writer.WriteOutIfIdle();
    EXPECT_EQ(ReadFile(dir / "site"), "first\nsecond\n");
    // An empty buffer writes nothing and keeps the last write-out time.
    writer.WriteOutIfIdle();
    EXPECT_EQ(writer.FileLength(), 13);

    // The same 61 s rule when the next record arrives.
    writer.Add(AsBytes("third\n"));
    clock.seconds += 61;
    writer.Add(AsBytes("fourth\n"));
    EXPECT_EQ(ReadFile(dir / "site"), "first\nsecond\nthird\n");
}

TEST(SiteLogWriter, FullBufferAndWriteRequestWriteOutFirst)
{
    TempDir dir;
    FakeClock clock;
    SiteLogWriter writer(dir / "site", clock.Clock());
    writer.Add(AsBytes("x"));
    writer.Add(AsBytes("y"));  // writes "x"
    // 1 MiB in one record: too big to join what waits, so "y" goes first;
    // a longer record is cut to the buffer size.
    const std::string big(SiteLogWriter::kBufferSize + 10, 'z');
    writer.Add(AsBytes(big));
    EXPECT_EQ(ReadFile(dir / "site"), "xy");
    EXPECT_EQ(writer.Buffered(), SiteLogWriter::kBufferSize);
    writer.Add(AsBytes("w"), 0, 1, true);
    EXPECT_EQ(ReadFile(dir / "site").size(), 2 + SiteLogWriter::kBufferSize);
    EXPECT_EQ(writer.Buffered(), 1u);
    // Index and length pick the record out of a larger buffer.
    writer.Add(AsBytes("..rec.."), 2, 3, true);
    writer.Dispose();
    EXPECT_EQ(ReadFile(dir / "site").substr(2 + SiteLogWriter::kBufferSize), "wrec");
}

TEST(SiteLogWriter, AppendsToAnExistingFileAndCreatesMissingDirectories)
{
    TempDir dir;
    WriteFile(dir / "old", "before\n");
    {
        SiteLogWriter writer(dir / "old");
        writer.Add(AsBytes("after\n"));
    }
    EXPECT_EQ(ReadFile(dir / "old"), "before\nafter\n");

    const std::string nested = dir / "a/b/site";
    {
        SiteLogWriter writer(nested);
        writer.Add(AsBytes("deep\n"));
    }
    EXPECT_EQ(ReadFile(nested), "deep\n");
    EXPECT_EQ(Mode(dir / "a/b"), 0750);
}

TEST(SiteLogWriter, NeverWritesThroughALinkAndSurvivesWriteErrors)
{
    TempDir dir;
    WriteFile(dir / "target", "keep");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "site").c_str()), 0);
    testing::internal::CaptureStderr();
    {
        SiteLogWriter writer(dir / "site");
        writer.Add(AsBytes("data"));
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "target"), "keep");

    // Every write to /dev/full fails with ENOSPC: reported, the records
    // are kept for the next try, and what the stop cannot write is counted.
    testing::internal::CaptureStderr();
    {
        FakeClock clock;
        SiteLogWriter writer("/dev/full", clock.Clock());
        writer.Add(AsBytes("one\n"));
        writer.Add(AsBytes("two\n"));
        writer.Add(AsBytes("three\n"));
        EXPECT_EQ(writer.Buffered(), 14u);
    }
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("cannot write /dev/full"), std::string::npos);
    EXPECT_NE(console.find("dropped 3 records of site 'full'"), std::string::npos) << console;

    SiteLogWriter nowhere("");
    nowhere.Add(AsBytes("dropped"));
    EXPECT_EQ(nowhere.Buffered(), 0u);
}

TEST(SiteLogWriter, RotationSetsTheLogAsideArchivesItAndStartsAnEmptyLog)
{
    TempDir dir;
    FakeClock clock;
    const std::string log = dir / "site";
    const std::string old = std::string(100, 'o') + "\n";
    WriteFile(log, old);
    // The plain name of this hour is taken: the archive gets a counter.
    const std::string plain = QelLogServer::LogArchive::ArchiveName(log, QelLogServer::LocalTime(clock.wall), 0);
    WriteFile(plain, "someone else's");

    SiteLogWriter writer(log, clock.Clock(), 100);
    writer.Add(AsBytes("new1\n"));
    writer.Add(AsBytes("new2\n"));  // writes "new1": the file is above 100 bytes
    EXPECT_EQ(ReadFile(log), "new1\n");
    EXPECT_EQ(writer.FileLength(), 5);
    EXPECT_EQ(ReadFile(plain), "someone else's");

    const std::string archive = QelLogServer::LogArchive::ArchiveName(log, QelLogServer::LocalTime(clock.wall), 1);
    EXPECT_EQ(QelCommon::QelFuncs::GZipDecompress(ReadFile(archive)), old);
    EXPECT_EQ(Mode(archive), 0640);
    EXPECT_FALSE(Exists(QelLogServer::LogArchive::TemporaryName(log)));
    EXPECT_TRUE(QelLogServer::LogArchive::SetAsideFiles(log).empty()) << "the set-aside copy goes once archived";
}

// With an archiver the writer goes on at once with a new log; the archives
// come from the archiver's thread, in the order of the rotations.
TEST(SiteLogWriter, ArchiverThreadArchivesRotationsInOrder)
{
    TempDir dir;
    FakeClock clock;
    const std::string log = dir / "site";
    QelLogServer::LogArchiver archiver;
    SiteLogWriter writer(log, clock.Clock(), 100, &archiver);
    std::string expected[3];
    for (int round = 0; round < 3; ++round) {
        expected[round] = std::string(101, static_cast<char>('a' + round));
        writer.Add(AsBytes(expected[round]), true);  // write out what was there, rotate if due
    }
    writer.Add(AsBytes("last\n"), true);
    EXPECT_EQ(ReadFile(log), std::string(101, 'c'));
    archiver.WaitIdle();
    for (int round = 0; round < 2; ++round) {
        const std::string archive =
            QelLogServer::LogArchive::ArchiveName(log, QelLogServer::LocalTime(clock.wall), round);
        EXPECT_EQ(QelCommon::QelFuncs::GZipDecompress(ReadFile(archive)), expected[round]) << round;
    }
    EXPECT_TRUE(QelLogServer::LogArchive::SetAsideFiles(log).empty());
    writer.Dispose();  // "last" goes out after a third rotation
    archiver.WaitIdle();
    EXPECT_EQ(ReadFile(log), "last\n");
    const std::string third = QelLogServer::LogArchive::ArchiveName(log, QelLogServer::LocalTime(clock.wall), 2);
    EXPECT_EQ(QelCommon::QelFuncs::GZipDecompress(ReadFile(third)), expected[2]);
}

// An archive that cannot be made loses nothing: the content stays set
// aside, the log goes on, and the archive is made later from what was left.
TEST(SiteLogWriter, FailedArchiveKeepsTheContentSetAside)
{
    TempDir dir;
    FakeClock clock;
    const std::string log = dir / "site";
    const std::string old = std::string(100, 'o') + "\n";
    WriteFile(log, old);
    // A directory in the temporary file's place: the archive cannot be made.
    const std::string tmp = QelLogServer::LogArchive::TemporaryName(log);
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);

    testing::internal::CaptureStderr();
    SiteLogWriter writer(log, clock.Clock(), 100);
    writer.Add(AsBytes("new1\n"));
    writer.Add(AsBytes("new2\n"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot create archive"), std::string::npos);
    EXPECT_EQ(ReadFile(log), "new1\n");
    const auto left = QelLogServer::LogArchive::SetAsideFiles(log);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(ReadFile(left[0]), old);

    ASSERT_EQ(::rmdir(tmp.c_str()), 0);
    QelLogServer::LogArchiver archiver;
    archiver.AddLeftovers(log);
    archiver.Finish();
    EXPECT_TRUE(QelLogServer::LogArchive::SetAsideFiles(log).empty());
    const auto archives = Archives(dir, "site");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(QelCommon::QelFuncs::GZipDecompress(ReadFile(archives[0])), old);
}

TEST(LogArchive, Names)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = 9;
    EXPECT_EQ(QelLogServer::LogArchive::ArchiveName("/l/site", t, 0), "/l/site.260507-09.gz");
    EXPECT_EQ(QelLogServer::LogArchive::ArchiveName("/l/site", t, 2), "/l/site.260507-09.2.gz");
    t.tm_year = 2100 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    EXPECT_EQ(QelLogServer::LogArchive::ArchiveName("/l/site", t, 0), "/l/site.001231-23.gz");
    EXPECT_EQ(QelLogServer::LogArchive::TemporaryName("/l/site"), "/l/.site.archive.tmp");
    EXPECT_EQ(QelLogServer::LogArchive::TemporaryName("site"), ".site.archive.tmp");
}

namespace {

std::string Line(char c, std::size_t n) { return std::string(n - 1, c) + "\n"; }

}  // namespace

// A torn tail left by an earlier run is cut at the first open; a write-out
// that fails part-way is cut back to the last whole record and kept; what
// no longer fits the buffer is dropped and counted, and the count goes to
// the system log once writing works again.
TEST(SiteLogWriter, FailedWriteOutIsCutBackKeptAndWhatCannotBeKeptIsCounted)
{
    TempDir dir;
    FakeClock clock;
    const std::string log = dir / "site";
    WriteFile(log, "whole\n{\"DATE\":\"2026/12/18 04:");
    QelLogServer::SysLogWriter sysLog(dir / "sys.log", clock.Clock());
    SiteLogWriter writer(log, clock.Clock());
    writer.Share(nullptr, &sysLog, "site");
    const std::string a = Line('a', 3000), b = Line('b', 3000), c = Line('c', 3000), d = Line('d', 3000);
    const std::string big = Line('x', 100000);
    std::string console;
    {
        FileSizeLimit limit(5006);
        testing::internal::CaptureStderr();
        writer.Add(AsBytes(a));
        writer.Add(AsBytes(b));  // writes a: the torn tail goes first
        EXPECT_EQ(ReadFile(log), "whole\n" + a);
        writer.Add(AsBytes(c));
        writer.Add(AsBytes(d));  // b and c cross the limit: cut back, kept
        EXPECT_EQ(ReadFile(log), "whole\n" + a);
        EXPECT_EQ(writer.Buffered(), 9000u);
        // Within the retry second nothing is tried; eleven records of 100 kB
        // do not all fit the 1 MiB buffer beside what waits.
        for (int i = 0; i < 11; ++i)
            writer.Add(AsBytes(big));
        EXPECT_EQ(writer.Buffered(), 9000u + 10 * big.size());
        EXPECT_EQ(writer.Dropped(), 1u);
        EXPECT_EQ(ReadFile(log), "whole\n" + a);
        console = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(console.find("cannot write " + log), std::string::npos) << console;
    EXPECT_NE(console.find("records are being dropped"), std::string::npos) << console;

    clock.seconds += SiteLogWriter::kWriteRetrySeconds;
    writer.WriteOutIfIdle();
    std::string expected = "whole\n" + a + b + c + d;
    for (int i = 0; i < 10; ++i)
        expected += big;
    EXPECT_EQ(ReadFile(log), expected);
    EXPECT_EQ(writer.Dropped(), 0u);
    const std::string sys = ReadFile(dir / "sys.log");
    EXPECT_NE(sys.find(": QelLogd: dropped 1 records of site 'site': its log could not be written\n"),
              std::string::npos)
        << sys;
    writer.Dispose();
}

// More writers than open files allowed: the files written to longest ago
// are closed, and each log still gets every record in order.
TEST(SiteLogWriter, FileBudgetKeepsTheOpenFilesWithinItsBound)
{
    TempDir dir;
    FakeClock clock;
    QelLogServer::FileBudget budget(2);
    std::vector<std::unique_ptr<SiteLogWriter>> writers;
    for (int i = 0; i < 5; ++i) {
        const std::string name = std::to_string(i) + ".site";
        writers.push_back(std::make_unique<SiteLogWriter>(dir / name, clock.Clock()));
        writers.back()->Share(&budget, nullptr, name);
    }
    std::size_t mostOpen = 0;
    for (int round = 0; round < 20; ++round) {
        for (auto& writer : writers) {
            writer->Add(AsBytes(std::to_string(round) + " r\n"), true);
            std::size_t open = 0;
            for (const auto& w : writers)
                open += w->FileOpen() ? 1 : 0;
            EXPECT_EQ(open, budget.OpenCount());
            mostOpen = std::max(mostOpen, open);
        }
    }
    EXPECT_EQ(mostOpen, 2u);
    std::string expected;
    for (int round = 0; round < 20; ++round)
        expected += std::to_string(round) + " r\n";
    for (auto& writer : writers) {
        writer->Dispose();
        EXPECT_EQ(ReadFile(writer->Path()), expected) << writer->Path();
    }
    EXPECT_EQ(budget.OpenCount(), 0u);
    EXPECT_EQ(QelLogServer::FileBudget::SiteFilesFor(256), 256 - QelLogServer::FileBudget::kReserve);
    EXPECT_EQ(QelLogServer::FileBudget::SiteFilesFor(64), 32u);
}
