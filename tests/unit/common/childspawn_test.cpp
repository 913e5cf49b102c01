// Starting a program: only the named descriptors survive, standard I/O on
// /dev/null, and an exec failure reported to the parent.
#include "common/ChildSpawn.h"
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>
#include <map>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Start returns once the child has run exec, so its descriptors can be
// looked at from here.
TEST(ChildSpawn, KeepsOnlyTheNamedDescriptorsAndNullStdio)
{
    QelCommon::UniqueFd keepA(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    QelCommon::UniqueFd stray(::open("/dev/zero", O_RDONLY));  // inheritable, not kept
    QelCommon::UniqueFd keepB(::open("/dev/zero", O_RDONLY));
    QelCommon::UniqueFd strayHigh(::fcntl(stray.Get(), F_DUPFD, 200));

    QelCommon::ChildSpawn spawn("/bin/sleep", {"sleep", "30"}, QelCommon::ChildSpawn::Environment({}));
    spawn.Keep(keepA.Get()).Keep(keepB.Get()).CloseOthers().StandardIo(QelCommon::ChildSpawn::Stdio::AllNull);
    const auto started = spawn.Start();
    ASSERT_GT(started.Pid, 0);
    EXPECT_FALSE(started.ExecFailed());

    // The exec report arrives when the report pipe closes, which may come
    // before the kernel has closed the child's other close-on-exec
    // descriptors: read the table until it holds what the program sees.
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(started.Pid) + "/fd";
    for (int attempt = 0; attempt < 200; ++attempt) {
        fds.clear();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (!ec)
                fds[std::stoi(entry.path().filename().string())] = target.string();
        }
        if (fds.size() == 5u)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(started.Pid, SIGKILL);
    ::waitpid(started.Pid, nullptr, 0);

    std::string listing;
    for (const auto& [fd, target] : fds)
        listing += std::to_string(fd) + "=" + target + " ";
    ASSERT_EQ(fds.size(), 5u) << listing;
    EXPECT_EQ(fds[0], "/dev/null") << listing;
    EXPECT_EQ(fds[1], "/dev/null") << listing;
    EXPECT_EQ(fds[2], "/dev/null") << listing;
    EXPECT_EQ(fds[keepA.Get()], "/dev/zero") << listing;
    EXPECT_EQ(fds[keepB.Get()], "/dev/zero") << listing;
}

// A group of its own: a terminal's signals to the parent's group miss the
// child; SIGTTOU is ignored so it may still write to that terminal.
TEST(ChildSpawn, OwnProcessGroupLeavesTheParentsGroup)
{
    QelCommon::ChildSpawn spawn("/bin/sleep", {"sleep", "30"}, QelCommon::ChildSpawn::Environment({}));
    spawn.OwnProcessGroup();
    const auto started = spawn.Start();
    ASSERT_GT(started.Pid, 0);
    const pid_t group = ::getpgid(started.Pid);
    std::string ignored;
    std::ifstream status("/proc/" + std::to_string(started.Pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0)
            ignored = line.substr(7);
    ::kill(started.Pid, SIGKILL);
    ::waitpid(started.Pid, nullptr, 0);
    EXPECT_EQ(group, started.Pid);
    EXPECT_NE(group, ::getpgrp());
    const unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_TRUE(mask & (1ULL << (SIGTTOU - 1))) << ignored;
}

TEST(ChildSpawn, AnExecFailureIsReportedToTheParent)
{
    QelCommon::ChildSpawn spawn("/nonexistent/program", {}, {});
    spawn.ExecFailureStatus(255);
    const auto started = spawn.Start();
    ASSERT_GT(started.Pid, 0);
    EXPECT_TRUE(started.ExecFailed());
    EXPECT_EQ(started.Error, ENOENT);
    int status = 0;
    ASSERT_EQ(::waitpid(started.Pid, &status, 0), started.Pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

}  // namespace
