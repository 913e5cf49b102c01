/*
 * Runs thin wrappers over system calls and their constants against the real kernel, using a
 * temporary directory, /proc, a semaphore, a pipe and socket pairs. Failing calls return -1, and
 * the tests then read the reason from Libc::LastErrno, which keeps its own copy for each thread.
 * Most descriptors are handed to UniqueFd as soon as they exist, so an ASSERT that leaves the test
 * early still closes them.
 */
#include "common/Errno.h"
#include "common/FileHandleTransmission.h"
#include "common/Libc.h"
#include "common/OsDefs.h"
#include "common/SyscallPoll.h"
#include "common/Timeval.h"
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace QelCommon;
namespace fs = std::filesystem;

TEST(Timeval, MillisecondConversions)
{
    // 1500 ms splits into 1 s and a rest of 500 ms, stored as 500000 microseconds; Value() has to
    // join both fields back into 1500.
    struct Case { long ms; long sec; long usec; } cases[] = {
        {0, 0, 0}, {1, 0, 1000}, {999, 0, 999000}, {1000, 1, 0}, {1500, 1, 500000}, {123456, 123, 456000},
    };
    for (const auto& c : cases) {
        Timeval tv(c.ms);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
        EXPECT_EQ(tv.Value(), c.ms);
    }
}

TEST(Errno, SymbolicNames)
{
    EXPECT_STREQ(ErrnoName(ENOENT), "ENOENT");
    // The enumerators end in an underscore because a plain EREMOTE would be replaced by the macro
    // from cerrno.
    EXPECT_STREQ(ErrnoName(Errno::EREMOTE_), "EREMOTE");
    EXPECT_EQ(static_cast<int>(Errno::ETIMEDOUT_), 110);
    EXPECT_EQ(ErrnoText(EAGAIN), "EAGAIN");
    // A number without a symbolic name falls back to its decimal text; 0 is treated the same way.
    EXPECT_EQ(ErrnoText(0), "0");
    EXPECT_EQ(ErrnoText(9999), "9999");
}

TEST(OsDefs, CopiesTheEngineTableOnce)
{
    // Two calls must give the same object, and not the engine's own table: the values are copied
    // into storage of their own and that copy is then reused.
    const Defs& a = OsDefs::Defs();
    EXPECT_EQ(&a, &OsDefs::Defs());
    EXPECT_NE(&a, OsDefs::GetSystemDefines());
    for (int i = 0; i < 44; ++i)
        EXPECT_EQ(a.values[i], OsDefs::GetSystemDefines()->values[i]) << i;
    EXPECT_EQ(OsDefs::Get(Def::OCreat), O_CREAT);
    EXPECT_EQ(OsDefs::Get(Def::MsgNoSignal), MSG_NOSIGNAL);
    EXPECT_EQ(OsDefs::Get(Def::RlimitNoFile), 7);
}

TEST(Libc, OpenWithCreateNeedsAMode)
{
    // The process id in the name keeps test runs going on side by side out of each other's
    // directory.
    fs::path dir = fs::temp_directory_path() / ("qel_libc_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "created";

    // open() reads its mode argument only when O_CREAT is set, and a missing one would give the
    // new file arbitrary permissions. The wrapper throws instead.
    EXPECT_THROW(Libc::Open(file.c_str(), O_WRONLY | O_CREAT), std::invalid_argument);
    EXPECT_FALSE(fs::exists(file));  // refused before the file system was touched

    UniqueFd created(Libc::Open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(created.Valid());
    // The umask can only clear bits, and the usual ones touch group and others, so 0600 arrives
    // unchanged.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    UniqueFd reopened(Libc::Open(file.c_str(), O_RDONLY));
    EXPECT_TRUE(reopened.Valid());

    // The directory itself exists here, so ENOENT can only be about the file.
    EXPECT_EQ(Libc::Open((dir / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(Libc::LastErrno(), ENOENT);
    fs::remove_all(dir);
}

TEST(Libc, LastErrorIsPerThreadAndSurvivesOtherWork)
{
    // Leaves EBADF as this thread's last error. The helper thread then fails with ENOENT, and a
    // store shared between threads would show that value after the join.
    EXPECT_EQ(Libc::Close(-1), -1);
    std::thread([] {
        EXPECT_EQ(Libc::Open("/nonexistent/x", O_RDONLY), -1);
        EXPECT_EQ(Libc::LastErrno(), ENOENT);
    }).join();
    // Clearing errno must not matter, as LastErrno answers from the value saved when the wrapped
    // call failed.
    errno = 0;  // unrelated work in between
    EXPECT_EQ(Libc::LastErrno(), EBADF);
    EXPECT_EQ(Libc::GetLastError(), EBADF);
}

TEST(Libc, ReadLink)
{
    auto self = Libc::ReadLink("/proc/self/exe");
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->front(), '/');
    // equivalent() follows both paths and compares the files they lead to, so it holds whatever
    // spelling the link target has.
    EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
    // A regular file is no symbolic link, for which readlink reports EINVAL; the wrapper turns
    // that into an empty optional.
    EXPECT_FALSE(Libc::ReadLink("/proc/self/status").has_value());
    EXPECT_EQ(Libc::LastErrno(), EINVAL);
}

TEST(Libc, EnvAndSignalsAndIds)
{
    ::setenv("QEL_LIBC_TEST_VAR", "v1", 1);
    EXPECT_EQ(Libc::GetEnv("QEL_LIBC_TEST_VAR"), "v1");
    ::unsetenv("QEL_LIBC_TEST_VAR");
    EXPECT_FALSE(Libc::GetEnv("QEL_LIBC_TEST_VAR").has_value());

    EXPECT_EQ(Libc::GetPid(), ::getpid());
    EXPECT_EQ(Libc::SysCall(Libc::SysGetTid()), Libc::GetPid());  // the test runs on the main thread
    EXPECT_EQ(Libc::Kill(Libc::GetPid(), 0), 0);  // signal 0 probes

    // Must come before the Kill below, as the default action of SIGUSR2 ends the process. The
    // previous handler is put back for the tests that follow.
    auto old = Libc::Signal(SigNum::SIGUSR2_, SIG_IGN);
    EXPECT_EQ(Libc::Kill(Libc::GetPid(), SigNum::SIGUSR2_), 0);  // ignored, so the test lives
    Libc::Signal(SigNum::SIGUSR2_, old);
}

TEST(Libc, SemTimedWaitZeroReturnsAtOnce)
{
    ::sem_t sem;
    // Starts with a count of 1: the first wait takes it without blocking, the second finds 0 and
    // must fail at once with ETIMEDOUT. After the post, the 50 ms wait succeeds again.
    ASSERT_EQ(Libc::Sem_Init(&sem, 0, 1), 0);
    EXPECT_EQ(Libc::GetSemValue(&sem), 1);
    EXPECT_EQ(Libc::Sem_TimedWait(&sem, 0), 0);
    EXPECT_EQ(Libc::GetSemValue(&sem), 0);
    EXPECT_EQ(Libc::Sem_TimedWait(&sem, 0), -1);
    EXPECT_EQ(Libc::LastErrno(), ETIMEDOUT);
    EXPECT_EQ(Libc::Sem_Post(&sem), 0);
    EXPECT_EQ(Libc::Sem_TimedWait(&sem, 50), 0);
    EXPECT_EQ(Libc::GetSemValue(nullptr), -1);
    ::sem_destroy(&sem);
}

TEST(FileHandleTransmission, DescriptorAndBytesCrossASocketPair)
{
    int sv[2];
    ASSERT_EQ(Libc::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    const std::array<std::byte, 4> payload{std::byte{'p'}, std::byte{'i'}, std::byte{'d'}, std::byte{0}};
    // The result counts payload bytes only; the descriptor travels as ancillary data and adds
    // nothing to the 4.
    ASSERT_EQ(FileHandleTransmission::SendFd(a.Get(), writeEnd.Get(), payload), 4);

    std::array<std::byte, 4> got{};
    int received = -1;
    ASSERT_EQ(FileHandleTransmission::RecvFd(b.Get(), received, got), 4);
    // Receiving creates a new descriptor in this process that someone must close, so it gets an
    // owner before any check can leave the test.
    UniqueFd receivedFd(received);
    EXPECT_EQ(got, payload);
    ASSERT_GT(received, 2);
    // The sender still holds its own descriptor open, so the kernel has to give the received one
    // another number.
    EXPECT_NE(received, writeEnd.Get());

    // The new descriptor writes into the same pipe.
    ASSERT_EQ(Libc::Write(received, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(Libc::Read(readEnd.Get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // Plain bytes without a descriptor leave fdRecv at 0.
    ASSERT_EQ(Libc::send(a.Get(), "ab", 2, MSG_NOSIGNAL), 2);
    // Starts at -1 so that the 0 checked below is known to have been written by RecvFd.
    int none = -1;
    char two[2];
    EXPECT_EQ(FileHandleTransmission::RecvFd(b.Get(), none, two, sizeof two), 2);
    EXPECT_EQ(none, 0);

    // A closed peer: 0 bytes and no descriptor.
    a.Reset();
    EXPECT_EQ(FileHandleTransmission::RecvFd(b.Get(), none, two, sizeof two), 0);
    EXPECT_EQ(none, 0);
}

TEST(SyscallPoll, ReportsReadinessAndTimeOut)
{
    int sv[2];
    ASSERT_EQ(Libc::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    std::array<SyscallPoll::Pollfd, 1> fds{{{b.Get(), POLLIN, 0}}};
    // Nothing has been sent yet and a time-out of 0 does not wait, so no entry is ready.
    EXPECT_EQ(SyscallPoll::Poll(fds, 0), 0);
    ASSERT_EQ(Libc::send(a.Get(), "z", 1, MSG_NOSIGNAL), 1);
    // The byte is already queued, so this returns at once; 1000 ms is only the upper limit.
    EXPECT_EQ(SyscallPoll::Poll(fds, 1000), 1);
    EXPECT_TRUE(fds[0].revents & POLLIN);
}
