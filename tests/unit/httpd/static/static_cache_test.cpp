#include "unit/httpd/TempDir.h"

#include "common/QelFuncs.h"
#include "common/UniqueFd.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/static/StaticFileBuffer.h"
#include "httpd/static/StaticFileCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>

using namespace QelHttpd;
using namespace QelHttpd::Httpd;

namespace {

// A cache whose monotonic clock the test moves by hand.
struct ManualCache {
    std::shared_ptr<int64_t> nowMsec = std::make_shared<int64_t>(1'000'000);
    StaticFileCache cache{[now = nowMsec] { return *now; }};

    void SetSeconds(int64_t s) { *nowMsec = s * 1000; }
    int64_t Seconds() const { return *nowMsec / 1000; }
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
std::string Numbered(std::string_view prefix, int i)
{
    std::string s(prefix);
    s += std::to_string(i);
    return s;
}

// Repetitive but not trivial text, so a compressed copy is worth keeping.
std::string PageText(size_t size)
{
    std::string s;
    for (size_t i = 0; s.size() < size; ++i)
        s += "<p>line " + std::to_string(i % 97) + " of the page</p>\n";
    s.resize(size);
    return s;
}

// Read from the file's open descriptor, as the responder has it.
void AddFile(StaticFileCache& cache, const std::string& path, const std::string& ext, int64_t size)
{
    const QelCommon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    cache.Add(StaticFileBuffer::CreateEtag(size, 1700000000), path, ext, 1700000000, size, fd.Get(), path);
}

}  // namespace

TEST(StaticFileBuffer, EtagAndCompressibleTypes)
{
    EXPECT_EQ(StaticFileBuffer::CreateEtag(1234, 0x5f5e100), "4d2-5f5e100");
    EXPECT_EQ(StaticFileBuffer::CreateEtag(9, 0), "9-0");
    for (const char* ext : {"txt", "HTML", "Js", "css", "docx", "xsl", "c"})
        EXPECT_TRUE(StaticFileBuffer::FileCanZip(ext)) << ext;
    for (const char* ext : {"", "png", "htmlx", "gz", "jpg", "x"})
        EXPECT_FALSE(StaticFileBuffer::FileCanZip(ext)) << ext;
}

TEST(StaticFileBuffer, AddGetAndStaleTag)
{
    TempDir dir;
    ManualCache m;
    const std::string body = PageText(100);
    const std::string path = dir.Write("a.html", body);
    const std::string etag = StaticFileBuffer::CreateEtag(100, 1700000000);

    EXPECT_EQ(m.cache.Get(path, etag), nullptr);
    AddFile(m.cache, path, "html", 100);
    ASSERT_TRUE(m.cache.ContainsName(path));
    auto entry = m.cache.Get(path, etag);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Text(entry->data), body);
    EXPECT_EQ(entry->contentType, "text/html");
    EXPECT_EQ(entry->lastModified.time_since_epoch().count(), 1700000000);
    EXPECT_FALSE(entry->HasGzip());
    EXPECT_EQ(m.cache.TotalBytes(), 100);

    // Adding the same path again changes nothing.
    AddFile(m.cache, path, "html", 100);
    EXPECT_EQ(m.cache.Count(), 1);
    EXPECT_EQ(m.cache.TotalBytes(), 100);

    // The file changed: its new tag removes the stale entry.
    EXPECT_EQ(m.cache.Get(path, StaticFileBuffer::CreateEtag(101, 1700000001)), nullptr);
    EXPECT_FALSE(m.cache.ContainsName(path));
    EXPECT_EQ(m.cache.Count(), 0);
    EXPECT_EQ(m.cache.TotalBytes(), 0);

    // An unreadable file is simply not cached.
    AddFile(m.cache, dir.Dir() + "missing.html", "html", 100);
    EXPECT_EQ(m.cache.Count(), 0);

    // The process-wide cache serves the same way.
    const QelCommon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    StaticFileBuffer::Add(etag, path, "html", 1700000000, 100, fd.Get(), path);
    auto shared = StaticFileBuffer::Get(path, etag);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(Text(shared->data), body);
}

TEST(StaticFileBuffer, SweepDropsOldEntriesAtMostEvery180Seconds)
{
    ManualCache m;
    const int64_t t = m.Seconds();
    m.cache.Add("9-1", "/a", "txt", 1, 9, Bytes("123456789"), "/a");

    m.SetSeconds(t + 599);
    m.cache.CheckTimeout();  // sweeps: too young to go
    EXPECT_NE(m.cache.Get("/a", "9-1"), nullptr);

    m.SetSeconds(t + 700);
    m.cache.CheckTimeout();  // only 101 s after the last sweep: skipped
    EXPECT_NE(m.cache.Get("/a", "9-1"), nullptr);

    m.SetSeconds(t + 779);
    m.cache.CheckTimeout();
    EXPECT_EQ(m.cache.Get("/a", "9-1"), nullptr);
    EXPECT_EQ(m.cache.Count(), 0);
    EXPECT_EQ(m.cache.TotalBytes(), 0);
}

// Removals by the sweep and by stale tags give their bytes back, so a cache
// that once hit its limits accepts files again.
TEST(StaticFileBuffer, SizeAccountingReturnsToZeroAndLimitsRecover)
{
    ManualCache m;
    const std::vector<uint8_t> big(17 << 20, 'x');
    for (int i = 0; i < 4; ++i)
        m.cache.Add(Numbered("e", i), Numbered("/big", i), "bin", 1, 0, big, "");
    // The third file carried the total past 48 MiB; the fourth was refused.
    EXPECT_EQ(m.cache.Count(), 3);
    EXPECT_EQ(m.cache.TotalBytes(), 3 * int64_t(big.size()));

    EXPECT_EQ(m.cache.Get("/big0", "other"), nullptr);
    EXPECT_EQ(m.cache.TotalBytes(), 2 * int64_t(big.size()));
    m.SetSeconds(m.Seconds() + 600);
    m.cache.CheckTimeout();
    EXPECT_EQ(m.cache.Count(), 0);
    EXPECT_EQ(m.cache.TotalBytes(), 0);

    // The entry limit, and its recovery after removals.
    for (int i = 0; i < StaticFileCache::MaxEntries + 5; ++i)
        m.cache.Add("e", Numbered("/f", i), "txt", 1, 0, Bytes("0123456789"), "");
    EXPECT_EQ(m.cache.Count(), StaticFileCache::MaxEntries);
    EXPECT_EQ(m.cache.TotalBytes(), 10 * StaticFileCache::MaxEntries);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(m.cache.Get(Numbered("/f", i), "changed"), nullptr);
    EXPECT_EQ(m.cache.TotalBytes(), 10 * (StaticFileCache::MaxEntries - 10));
    m.cache.Add("e", "/again", "txt", 1, 0, Bytes("0123456789"), "");
    EXPECT_TRUE(m.cache.ContainsName("/again"));

    m.SetSeconds(m.Seconds() + 600);
    m.cache.CheckTimeout();
    EXPECT_EQ(m.cache.Count(), 0);
    EXPECT_EQ(m.cache.TotalBytes(), 0);
}

TEST(StaticFileBuffer, BodyHeldBySendSurvivesRemoval)
{
    ManualCache m;
    const std::string body = PageText(20000);
    m.cache.Add("tag", "/page.css", "css", 1, 0, Bytes(body), "");
    // What a send keeps in its completion until it finishes.
    StaticFileBuffer::Entry inFlight = m.cache.Get("/page.css", "tag");
    ASSERT_NE(inFlight, nullptr);
    ASSERT_TRUE(inFlight->HasGzip());

    m.SetSeconds(m.Seconds() + 600);
    m.cache.CheckTimeout();
    EXPECT_FALSE(m.cache.ContainsName("/page.css"));
    EXPECT_EQ(Text(inFlight->data), body);
    EXPECT_EQ(Text(QelCommon::QelFuncs::GZipDecompress(inFlight->gzipData)), body);

    // Same for a removal by a changed tag.
    m.cache.Add("tag", "/page.css", "css", 1, 0, Bytes(body), "");
    inFlight = m.cache.Get("/page.css", "tag");
    EXPECT_EQ(m.cache.Get("/page.css", "new-tag"), nullptr);
    ASSERT_NE(inFlight, nullptr);
    EXPECT_EQ(Text(inFlight->data), body);
}

TEST(StaticFileBuffer, ReadsNoMoreThanTheCheckedSize)
{
    TempDir dir;
    ManualCache m;
    const std::string first = PageText(100);
    const std::string path = dir.Write("grow.txt", first);
    long mtime = 0, size = 0;
    ASSERT_TRUE(QelCommon::QelFuncs::GetFileInfo(path, mtime, size));
    ASSERT_EQ(size, 100);
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(70000, 'z');  // grows after the check

    const QelCommon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    m.cache.Add(StaticFileBuffer::CreateEtag(size, mtime), path, "txt", mtime, size, fd.Get(), path);
    auto entry = m.cache.Get(path, StaticFileBuffer::CreateEtag(size, mtime));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Text(entry->data), first);
    EXPECT_EQ(m.cache.TotalBytes(), 100);

    // A file that shrank below its checked size is not cached.
    const std::string shrunk = dir.Write("shrunk.txt", "short");
    AddFile(m.cache, shrunk, "txt", 100);
    EXPECT_FALSE(m.cache.ContainsName(shrunk));
}

// The compressed copy is a stream the real gzip tool restores; it is kept
// only for compressible types longer than 4095 bytes.
TEST(StaticFileBuffer, GzipCopyDecodesWithGzip)
{
    TempDir dir;
    ManualCache m;
    const struct {
        const char* name;
        const char* ext;
        size_t size;
        bool zipped;
    } cases[] = {
        {"small.html", "html", 4095, false},
        {"page.html", "html", 4096, true},
        {"style.CSS", "CSS", 30000, true},
        {"image.png", "png", 30000, false},
    };
    for (const auto& c : cases) {
        const std::string body = PageText(c.size);
        const std::string path = dir.Write(c.name, body);
        AddFile(m.cache, path, c.ext, int64_t(c.size));
        auto entry = m.cache.Get(path, StaticFileBuffer::CreateEtag(int64_t(c.size), 1700000000));
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(Text(entry->data), body) << c.name;
        ASSERT_EQ(entry->HasGzip(), c.zipped) << c.name;
        if (!c.zipped)
            continue;
        EXPECT_LT(entry->gzipData.size(), body.size()) << c.name;
        const std::string gz = dir.Write(std::string(c.name) + ".gz", Text(entry->gzipData));
        const std::string out = dir.Dir() + c.name + ".out";
        const std::string cmd = "gzip -dc '" + gz + "' > '" + out + "'";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
        std::ifstream in(out, std::ios::binary);
        const std::string restored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(restored, body) << c.name;
    }
}
