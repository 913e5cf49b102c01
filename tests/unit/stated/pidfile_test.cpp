/*
 * Checks the pid file through which a starting process finds an earlier instance of itself, stops
 * it and waits for its end. The tests go from parsing text and comparing identities to acting on
 * real processes. For those, WaitingChild forks the test program, so the child shares its
 * executable and, unless told otherwise, its user, and passes for an earlier instance. A reaper
 * thread collects the child's exit status, from which the tests learn which signal ended it.
 */
#include "unit/httpd/TempDir.h"

#include "stated/PidFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using QelState::PidFile;
using QelState::ProcessIdentity;

namespace {

// Returns the bytes unchanged, so a stray line end would show. A file that cannot be opened gives
// an empty string, just like an empty file.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A forked copy of this program that waits for signals; reaped by its own
// thread, so it never lingers as a zombie. The constructor returns once the
// child has set itself up (signals ignored, user switched), however long a
// loaded machine takes to run it.
class WaitingChild {
public:
    // A uid of 0 means that the child keeps the current user; it does not ask for root.
    explicit WaitingChild(bool ignoreStopSignals = false, uid_t uid = 0)
    {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        _pid = ::fork();
        // The child must never leave this block, or it would go on to run the tests a second time.
        // It gives up with _exit, which skips the exit handlers and the output buffers copied from
        // the parent.
        if (_pid == 0) {
            ::close(ready[0]);
            if (ignoreStopSignals) {
                ::signal(SIGTERM, SIG_IGN);
                ::signal(SIGINT, SIG_IGN);
            }
            if (uid != 0 && ::setuid(uid) != 0)
                ::_exit(3);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(4);
            ::close(ready[1]);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end by now, so a child that dies early causes a
        // hang-up and the check fails at once instead of after 30 s.
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        EXPECT_TRUE(::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1) << "the child never got ready";
        ::close(ready[0]);
        // Started in the constructor body, when _ended and _status are already initialised
        // although they are declared after the thread.
        _reaper = std::thread([this] {
            int status = 0;
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Stored before _ended, so that whoever sees Ended() return true also reads the final
            // status.
            _status = status;
            _ended = true;
        });
    }
    ~WaitingChild()
    {
        // Once a child is reaped its number can go to another process, so no signal is sent after
        // the reaper has reported the end. The join must follow, because the thread uses this
        // object's members.
        if (!_ended)
            ::kill(_pid, SIGKILL);
        _reaper.join();
    }
    int Pid() const { return _pid; }
    bool Ended() const { return _ended; }
    int Status() const { return _status; }
    // Sleeps in steps of 10 ms, so 1000 allows 100 of them, and a value below 10 only looks at the
    // flag.
    bool WaitEnded(int ms) const
    {
        for (int i = 0; i < ms / 10 && !_ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return _ended;
    }

private:
    int _pid = -1;
    std::thread _reaper;
    std::atomic<bool> _ended{false};
    std::atomic<int> _status{0};
};

}  // namespace

TEST(PidFile, ParsesInt32TextOnly)
{
    // White space around the number and a sign are accepted, but nothing else may follow the
    // digits. One past the largest int gives 0 and does not wrap. A result of 0 therefore stands
    // for a written zero as well as for unusable text.
    const std::pair<const char*, int> cases[] = {
        {"1234", 1234}, {" 42\n", 42}, {"+7", 7},   {"-1", -1}, {"0", 0},          {"", 0},
        {"abc", 0},     {"12a", 0},    {"1 2", 0},  {"0x10", 0}, {"2147483647", 2147483647},
        {"2147483648", 0}, {"99999999999", 0},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(PidFile::Parse(text), value) << '"' << text << '"';
}

TEST(PidFile, ReadAndWrite)
{
    TempDir dir;
    const std::string path = dir.Dir() + "state.pid";
    EXPECT_EQ(PidFile::ReadPid(path), 0);
    ASSERT_TRUE(PidFile::Write(path, 4321));
    EXPECT_EQ(ReadText(path), "4321");  // no line end
    EXPECT_EQ(PidFile::ReadPid(path), 4321);
    // A shorter number over a longer one: without truncation the file would hold "1721".
    ASSERT_TRUE(PidFile::Write(path, 17));
    EXPECT_EQ(ReadText(path), "17");
    dir.Write("state.pid", std::string(100, ' ') + "5");
    EXPECT_EQ(PidFile::ReadPid(path), 0);  // longer than any number
    EXPECT_FALSE(PidFile::Write(dir.Dir() + "missing/state.pid", 1));
}

TEST(PidFile, EarlierInstanceIsAnotherProcessOfOurExecutableAndUser)
{
    const ProcessIdentity self{100, "/opt/qel/QelStated", 1000};
    // Each case to be refused departs from the first in one respect, so a failure points at the
    // check that broke.
    struct Case {
        const char* what;
        std::optional<ProcessIdentity> recorded;
        bool earlier;
    } cases[] = {
        {"another copy", ProcessIdentity{200, "/opt/qel/QelStated", 1000}, true},
        {"our own pid", ProcessIdentity{100, "/opt/qel/QelStated", 1000}, false},
        {"another user", ProcessIdentity{200, "/opt/qel/QelStated", 0}, false},
        {"another program", ProcessIdentity{200, "/usr/bin/sleep", 1000}, false},
        {"init", ProcessIdentity{1, "/opt/qel/QelStated", 1000}, false},
        {"no such process", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PidFile::IsEarlierInstance(self, c.recorded), c.earlier) << c.what;
    // Two empty executable paths are equal as text, yet they must not count as the same program.
    EXPECT_FALSE(PidFile::IsEarlierInstance(ProcessIdentity{100, "", 1000}, ProcessIdentity{200, "", 1000}));
}

TEST(PidFile, IdentifiesLiveProcesses)
{
    auto self = PidFile::Identify(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self->uid, ::getuid());
    WaitingChild child;
    auto copy = PidFile::Identify(child.Pid());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(PidFile::IsEarlierInstance(*self, copy));
    EXPECT_FALSE(PidFile::Ended(child.Pid()));
    // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
    // may pass as a process.
    EXPECT_FALSE(PidFile::Identify(0));
    EXPECT_FALSE(PidFile::Identify(-1));
}

TEST(PidFile, StaleNumbersOnlyDeleteTheFile)
{
    TempDir dir;
    const std::string path = dir.Dir() + "state.pid";
    WaitingChild bystander;  // stands for a process that took a reused pid
    const std::string texts[] = {"0", "1", "-1", "text", std::to_string(::getpid())};
    for (const auto& text : texts) {
        dir.Write("state.pid", text);
        // A result of 0 means that nothing was stopped. The last text is the test's own pid, which
        // must not lead the process to signal itself.
        EXPECT_EQ(PidFile::ReplaceEarlierInstance(path), 0) << text;
        EXPECT_FALSE(std::filesystem::exists(path)) << text;
    }
    EXPECT_EQ(PidFile::ReplaceEarlierInstance(path), 0);  // no file at all
    EXPECT_FALSE(bystander.Ended());
    // Only root can switch the child to another user. The child runs the same executable, so the
    // differing user alone must spare it, even though root would be allowed to kill it.
    if (::geteuid() == 0) {
        WaitingChild foreign(false, 65534);
        ASSERT_TRUE(PidFile::Identify(foreign.Pid()));
        PidFile::Write(path, foreign.Pid());
        EXPECT_EQ(PidFile::ReplaceEarlierInstance(path), 0);
        EXPECT_FALSE(foreign.Ended());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(PidFile, EarlierInstanceIsStoppedAndAwaited)
{
    TempDir dir;
    const std::string path = dir.Dir() + "state.pid";
    {
        WaitingChild earlier;
        PidFile::Write(path, earlier.Pid());
        EXPECT_EQ(PidFile::ReplaceEarlierInstance(path), earlier.Pid());
        EXPECT_TRUE(earlier.WaitEnded(1000));
        EXPECT_TRUE(WIFSIGNALED(earlier.Status()));
        EXPECT_EQ(WTERMSIG(earlier.Status()), SIGTERM);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    {
        // One that ignores SIGTERM and SIGINT is killed once the wait is over.
        PidFile::SetStopWaitMs(200);
        WaitingChild stubborn(true);
        PidFile::Write(path, stubborn.Pid());
        EXPECT_EQ(PidFile::ReplaceEarlierInstance(path), stubborn.Pid());
        // Asked right after the call, when the reaper may not have collected the child yet, so the
        // answer must not depend on that.
        EXPECT_TRUE(PidFile::Ended(stubborn.Pid()));
        EXPECT_TRUE(stubborn.WaitEnded(1000));
        EXPECT_EQ(WTERMSIG(stubborn.Status()), SIGKILL);
        // The wait is set through a static call and outlives this test; left at 200 ms, it would
        // also apply to tests that run later.
        PidFile::SetStopWaitMs(PidFile::kStopWaitMs);
    }
}
