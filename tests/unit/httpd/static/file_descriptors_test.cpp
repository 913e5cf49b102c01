// The per-thread descriptor cache of static files: a descriptor is reused
// only for the file the request's stat saw; a file rewritten or replaced is
// opened afresh, and a descriptor in use stays open after its entry goes.
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/FileStat.h"
#include "httpd/static/StaticFileDescriptors.h"
#include "net/QelSocketConnCounter.h"
#include "unit/httpd/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using QelHttpd::FileStat;
using QelHttpd::StaticFileDescriptors;

std::string ReadAll(int fd)
{
    std::string text(64, '\0');
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

TEST(StaticFileDescriptors, ReusedWhileUnchangedAndOpenedAfreshAfterAChange)
{
    TempDir dir;
    const std::string path = dir.Write("page.bin", "first version");
    const auto first = FileStat::Of(path);
    ASSERT_TRUE(first);
    auto a = StaticFileDescriptors::Open(path, *first).File;
    auto b = StaticFileDescriptors::Open(path, *first).File;
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b) << "an unchanged file keeps its descriptor";

    // Replaced under the same name: a new stat, a new descriptor; the old
    // one stays open for the send that still holds it.
    const std::string fresh = dir.Write("page.tmp", "second version");
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
    const auto second = FileStat::Of(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->SameFile(*first));
    auto c = StaticFileDescriptors::Open(path, *second).File;
    ASSERT_TRUE(c);
    EXPECT_NE(c, a);
    EXPECT_EQ(ReadAll(c->Get()), "second version");
    EXPECT_EQ(ReadAll(a->Get()), "first version");

    // A stat older than the file behind the name: the descriptor comes
    // with the stat of what it holds, never with the caller's.
    const auto now = StaticFileDescriptors::Open(path, *first);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now.Stat.SameFile(*second));
    EXPECT_EQ(ReadAll(now.File->Get()), "second version");
    int error = 0;
    EXPECT_FALSE(StaticFileDescriptors::Open(dir.Dir() + "missing.bin", *second, &error));
    EXPECT_EQ(error, ENOENT);
}

// Replaced between a stat and the open, the file opened is kept under its
// own stat: the next request, which stats the new file, reuses it.
TEST(StaticFileDescriptors, AFileReplacedBeforeTheOpenIsKeptUnderItsOwnStat)
{
    TempDir dir;
    const std::string path = dir.Write("page.bin", "old bytes");
    const auto old = FileStat::Of(path);
    ASSERT_TRUE(old);
    const std::string fresh = dir.Write("page.tmp", "the new bytes");
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
    const auto opened = StaticFileDescriptors::Open(path, *old);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.Stat.Size, 13);
    const auto next = FileStat::Of(path);
    ASSERT_TRUE(next);
    EXPECT_EQ(StaticFileDescriptors::Open(path, *next).File, opened.File);
}

TEST(StaticFileDescriptors, HoldsABoundedNumberPerThread)
{
    TempDir dir;
    for (size_t i = 0; i < StaticFileDescriptors::kPerThread + 10; ++i) {
        std::string name = std::to_string(i);
        name += ".bin";
        const std::string path = dir.Write(name, "x");
        const auto stat = FileStat::Of(path);
        ASSERT_TRUE(stat);
        ASSERT_TRUE(StaticFileDescriptors::Open(path, *stat).File);
    }
    EXPECT_EQ(StaticFileDescriptors::Held(), StaticFileDescriptors::kPerThread);
}

// The server's cap held at the descriptors in use now, for one test.
struct CapAtDescriptorsInUse {
    CapAtDescriptorsInUse() { QelHttpd::ConnectionLimit::SetConnectionCap(Counter::Descriptors()); }
    ~CapAtDescriptorsInUse() { QelHttpd::ConnectionLimit::SetConnectionCap(saved); }
    using Counter = QelNetEngine::Sockets::QelSocketConnCounter;
    const int64_t saved = QelHttpd::ConnectionLimit::ConnectionCap();
};

// Every open descriptor counts against the cap; at the cap a file is not
// opened (EMFILE) unless this thread's idle entries make room.
TEST(StaticFileDescriptors, CountAgainstTheCapAndGiveWayWhenIdle)
{
    using Counter = QelNetEngine::Sockets::QelSocketConnCounter;
    TempDir dir;
    const std::string one = dir.Write("one.bin", "one"), two = dir.Write("two.bin", "two");
    StaticFileDescriptors::ReleaseIdle();
    const int held = Counter::Held();
    auto sending = StaticFileDescriptors::Open(one, *FileStat::Of(one)).File;
    auto plain = StaticFileDescriptors::OpenFile(two).File;
    ASSERT_TRUE(sending && plain);
    EXPECT_EQ(Counter::Held(), held + 2);
    plain.reset();
    EXPECT_EQ(Counter::Held(), held + 1) << "a descriptor nobody keeps is closed at once";

    {
        CapAtDescriptorsInUse cap;
        int error = 0;
        EXPECT_FALSE(StaticFileDescriptors::OpenFile(two, &error));
        EXPECT_EQ(error, EMFILE);
        EXPECT_TRUE(StaticFileDescriptors::OutOfDescriptors(error));
        EXPECT_EQ(StaticFileDescriptors::Open(one, *FileStat::Of(one)).File, sending) << "a kept one is still served";
        EXPECT_TRUE(StaticFileDescriptors::OpenBriefly(two)) << "the reserve covers a brief read";

        // The entry of one.bin is idle once no send holds it: it gives way.
        sending.reset();
        EXPECT_EQ(Counter::Held(), held + 1);
        auto other = StaticFileDescriptors::Open(two, *FileStat::Of(two), &error).File;
        ASSERT_TRUE(other);
        EXPECT_EQ(Counter::Held(), held + 1);
        EXPECT_EQ(StaticFileDescriptors::Held(), 1u);
    }
    StaticFileDescriptors::ReleaseIdle();
    EXPECT_EQ(Counter::Held(), held);
    int error = 0;
    EXPECT_FALSE(StaticFileDescriptors::OpenFile(dir.Dir() + "missing.bin", &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(StaticFileDescriptors::OutOfDescriptors(error));
}

}  // namespace
