/*
 * Forks a child for each set of closed standard descriptors, since closing them in the test
 * process would cost it its own input and output. The child runs the guard, checks descriptors 0
 * to 2 and reports by exit code, where 10 to 13 name the step that failed.
 */
#include "common/StdioGuard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool IsDevNull(int fd)
{
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

}  // namespace

TEST(StdioGuard, ReopensClosedStandardDescriptorsOnDevNull)
{
    // Each case closes some of 0..2 in a child, runs the guard and checks.
    const int masks[] = {0b001, 0b010, 0b100, 0b101, 0b111};
    for (int mask : masks) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int keep[3];
            // A set bit means "close this one": mask 0b101 gives keep = {-1, 1, -1}.
            for (int fd = 0; fd < 3; ++fd)
                keep[fd] = (mask >> fd) & 1 ? -1 : fd;
            for (int fd = 0; fd < 3; ++fd)
                if (keep[fd] < 0)
                    ::close(fd);
            if (!QelCommon::StdioGuard())
                ::_exit(10);
            for (int fd = 0; fd < 3; ++fd) {
                if (::fcntl(fd, F_GETFD) == -1)
                    ::_exit(11);
                if (keep[fd] < 0 && !IsDevNull(fd))
                    ::_exit(12);
            }
            // open returns the lowest free number, so a result above 2 proves that all three are
            // taken.
            int next = ::open("/dev/null", O_RDONLY);
            ::_exit(next > 2 ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "mask " << mask;
    }
}
