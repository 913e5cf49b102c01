// Workers' temporary directories: created under a root of our own, handed
// over, refused when the root is not ours, removed without following links.
#include "aspd/base/WorkerTempDir.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace WorkerTempDir = QelAspd::WorkerTempDir;

// Follows one directory through its life: made for pid 4242, made again over leftovers, emptied in
// place, removed, and removed once more when it is already gone.
TEST(WorkerTempDir, CreateEmptyAndRemove)
{
    TestSupport::TempDir tmp;
    const std::string root = tmp.Dir() + "qelaspd/";
    std::string error;
    const std::string dir = WorkerTempDir::Create(root, "my site", 4242, ::geteuid(), ::getegid(), error);
    ASSERT_EQ(dir, tmp.Dir() + "qelaspd/my_site/w4242") << error;
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // 0711 lets other users pass through the root to a directory they know by name, but not list
    // it; the worker's own is closed to them at 0700. The mask 07777 keeps the set-id and sticky
    // bits in the comparison, so a stray one fails too.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A former holder of the pid left something: the new one starts empty.
    tmp.Write("qelaspd/my_site/w4242/old/file", "x");
    // The leftover sits one level down, so the next check passes only if the whole tree went, not
    // just plain files at the top.
    EXPECT_EQ(WorkerTempDir::Create(root, "my site", 4242, ::geteuid(), ::getegid(), error), dir);
    EXPECT_TRUE(fs::is_empty(dir));

    tmp.Write("qelaspd/my_site/w4242/a/b/c", "x");
    // Empty keeps the directory itself: fs::is_empty throws on a path that does not exist, so the
    // next line checks both.
    EXPECT_TRUE(WorkerTempDir::Empty(dir));
    EXPECT_TRUE(fs::is_empty(dir));

    tmp.Write("qelaspd/my_site/w4242/d/e", "x");
    EXPECT_TRUE(WorkerTempDir::Remove(root, "my site", 4242));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(WorkerTempDir::Remove(root, "my site", 4242)) << "nothing left to remove";
}

TEST(WorkerTempDir, RemovalNeverFollowsLinks)
{
    TestSupport::TempDir tmp;
    const std::string root = tmp.Dir() + "qelaspd/";
    const std::string outside = tmp.Write("outside/keep", "precious");
    std::string error;
    const std::string dir = WorkerTempDir::Create(root, "s", 7, ::geteuid(), ::getegid(), error);
    ASSERT_FALSE(dir.empty()) << error;
    // One link leads to a folder and one to a file. A removal that walked through the first would
    // delete outside/keep, so only the link entries may go.
    fs::create_symlink(tmp.Dir() + "outside", dir + "/link");
    fs::create_symlink(outside, dir + "/filelink");
    EXPECT_TRUE(WorkerTempDir::Remove(root, "s", 7));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir));
}

TEST(WorkerTempDir, StaleFoldersOfEndedWorkersGoThoseOfRunningOnesStay)
{
    TestSupport::TempDir tmp;
    const std::string root = tmp.Dir() + "qelaspd/";
    const std::string outside = tmp.Write("outside/keep", "precious");
    std::string error;
    for (const int pid : {11, 12, 13})
        ASSERT_FALSE(WorkerTempDir::Create(root, "s", pid, ::geteuid(), ::getegid(), error).empty()) << error;
    tmp.Write("qelaspd/s/w11/sub/file", "x");
    // A link by a worker's name (to a folder outside), and names that are
    // no worker's: only the link itself goes.
    fs::create_symlink(tmp.Dir() + "outside", root + "s/w14");
    // None of these is "w" plus a plain pid: no digits, a leading zero, a letter, no "w" in front,
    // and a number too large for an int.
    for (const char* other : {"w", "w012", "wx1", "notes", "w99999999999"})
        fs::create_directory(root + "s/" + other);
    // Another site's folder of an ended pid is not this site's.
    ASSERT_FALSE(WorkerTempDir::Create(root, "t", 11, ::geteuid(), ::getegid(), error).empty()) << error;

    const auto running = [](int pid) { return pid == 12; };
    // The three are w11 and w13, whose pids the predicate calls ended, and the link w14. w12 is
    // running and stays.
    EXPECT_EQ(WorkerTempDir::RemoveStale(root, "s", running), 3);
    EXPECT_FALSE(fs::exists(root + "s/w11"));
    EXPECT_TRUE(fs::is_directory(root + "s/w12"));
    EXPECT_FALSE(fs::exists(root + "s/w13"));
    EXPECT_FALSE(fs::is_symlink(root + "s/w14"));
    EXPECT_TRUE(fs::exists(outside));
    for (const char* other : {"w", "w012", "wx1", "notes", "w99999999999"})
        EXPECT_TRUE(fs::is_directory(root + "s/" + other)) << other;
    EXPECT_TRUE(fs::is_directory(root + "t/w11"));
    // A site that has no directory yet counts as nothing to remove, not as an error.
    EXPECT_EQ(WorkerTempDir::RemoveStale(root, "nosite", running), 0);
}

TEST(WorkerTempDir, RefusesARootThatIsALinkOrOpenToOthers)
{
    TestSupport::TempDir tmp;
    std::string error;
    fs::create_directory(tmp.Dir() + "real");
    fs::create_symlink(tmp.Dir() + "real", tmp.Dir() + "linked");
    EXPECT_EQ(WorkerTempDir::Create(tmp.Dir() + "linked/", "s", 7, ::geteuid(), ::getegid(), error), "");
    EXPECT_FALSE(error.empty());

    fs::create_directory(tmp.Dir() + "open");
    ::chmod((tmp.Dir() + "open").c_str(), 0777);
    // Cleared so that the text of the first refusal cannot satisfy the check on the second.
    error.clear();
    EXPECT_EQ(WorkerTempDir::Create(tmp.Dir() + "open/", "s", 7, ::geteuid(), ::getegid(), error), "");
    EXPECT_FALSE(error.empty());

    // A site directory planted as a link is refused as well.
    const std::string root = tmp.Dir() + "qelaspd/";
    // Made by hand with the mode Create gives a root, so that the root is no cause for refusal and
    // the site link is what is tested.
    fs::create_directory(root);
    ::chmod(root.c_str(), 0711);
    fs::create_symlink(tmp.Dir() + "real", root + "s");
    EXPECT_EQ(WorkerTempDir::Create(root, "s", 7, ::geteuid(), ::getegid(), error), "");
    // This is where the worker's directory would have appeared had the site link been followed.
    EXPECT_FALSE(fs::exists(tmp.Dir() + "real/w7"));
}

TEST(WorkerTempDir, SiteIdAndRoot)
{
    EXPECT_EQ(WorkerTempDir::SiteId("a b c"), "a_b_c");
    const char* old = std::getenv("TMPDIR");
    // Copied before the first setenv, which may invalidate the pointer getenv returned; afterwards
    // old is only tested for null.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/var/tmp/", 1);
    // The slash already at the end of TMPDIR is not doubled.
    EXPECT_EQ(WorkerTempDir::Root(), "/var/tmp/qelaspd/");
    ::setenv("TMPDIR", "relative", 1);
    // A relative TMPDIR would depend on the current directory, so it is passed over for /tmp.
    EXPECT_EQ(WorkerTempDir::Root(), "/tmp/qelaspd/");
    // Later tests in this process read the same environment. A variable that was unset is unset
    // again, not left as an empty string.
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
