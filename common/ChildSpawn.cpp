/*
 * The setters only record choices; Start turns them into one fork and exec. It builds the pointer
 * arrays, the report pipe and the sorted descriptor list first, then the child applies the choices
 * and execs. The parent blocks on the pipe until exec closes the child's end or an errno arrives,
 * so Start returns with the outcome known.
 */
#include "common/ChildSpawn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace QelCommon {

namespace {

// The highest descriptor number the fallback close loop visits.
constexpr long kMaxCloseLoop = 1L << 20;

// Closes [from, to] in the child: close_range where the kernel has it,
// else one close per number up to the descriptor limit.
void CloseRange(unsigned from, unsigned to, long loopLimit) noexcept
{
    if (from > to)
        return;
    if (::syscall(SYS_close_range, from, to, 0) == 0)
        return;
    const long last = std::min<long>(to, loopLimit);
    for (long fd = from; fd <= last; ++fd)
        ::close(static_cast<int>(fd));
}

}  // namespace

ChildSpawn::ChildSpawn(std::string program, std::vector<std::string> argv, std::vector<std::string> environment)
    : _program(std::move(program)), _argv(std::move(argv)), _environment(std::move(environment))
{
    if (_argv.empty())
        _argv.push_back(_program);
}

ChildSpawn& ChildSpawn::Keep(int fd)
{
    // A negative descriptor is ignored, so an absent one can be passed without a check.
    if (fd >= 0)
        _keep.push_back(fd);
    return *this;
}

ChildSpawn& ChildSpawn::CloseOthers()
{
    _closeOthers = true;
    return *this;
}

ChildSpawn& ChildSpawn::StandardIo(Stdio mode)
{
    _stdio = mode;
    return *this;
}

ChildSpawn& ChildSpawn::ClearSignalMask()
{
    _clearSignalMask = true;
    return *this;
}

ChildSpawn& ChildSpawn::OwnProcessGroup()
{
    _ownProcessGroup = true;
    return *this;
}

ChildSpawn& ChildSpawn::Nice(int increment)
{
    _nice = increment;
    return *this;
}

ChildSpawn& ChildSpawn::ExecFailureStatus(int status)
{
    _execFailureStatus = status;
    return *this;
}

std::vector<std::string> ChildSpawn::Environment(const std::vector<std::pair<std::string, std::string>>& set,
                                                 bool (*drop)(std::string_view name))
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' counts as a name in full, because substr then takes the whole
        // string.
        const std::string_view name = entry.substr(0, entry.find('='));
        // Inherited variables named in set are left out here, so the pairs appended below do not
        // compete with old values. The drop filter is not applied to set.
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& v) { return v.first == name; });
        if (!replaced && !(drop && drop(name)))
            env.emplace_back(entry);
    }
    for (const auto& [name, value] : set)
        env.push_back(name + "=" + value);
    return env;
}

ChildSpawn::Result ChildSpawn::Start() const
{
    // These pointers borrow the members' strings, which must stay unchanged until the child has
    // called execve. Both arrays end in the null that execve requires.
    std::vector<char*> argv;
    for (const std::string& a : _argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : _environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {-1, errno};
    // Descriptors that survive CloseOthers, in order: the kept ones and
    // the report pipe (which exec closes by itself).
    std::vector<int> survivors = _keep;
    survivors.push_back(report[1]);
    // Ascending order lets the child close the gaps between survivors in one walk.
    std::sort(survivors.begin(), survivors.end());
    ::rlimit files{};
    // Read before the fork; an unlimited or unreadable limit falls back to kMaxCloseLoop.
    const long loopLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                               ? std::min<long>(static_cast<long>(files.rlim_cur), kMaxCloseLoop)
                               : kMaxCloseLoop;

    const int pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {-1, error};
    }
    if (pid == 0) {
        // Only system calls from here on.
        if (_stdio != Stdio::Inherit) {
            const int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                ::dup2(devNull, 0);
                if (_stdio == Stdio::AllNull) {
                    ::dup2(devNull, 2);
                    ::dup2(devNull, 1);
                }
                // If /dev/null itself landed on 0, 1 or 2, closing it would undo the redirection.
                if (devNull > 2)
                    ::close(devNull);
            }
        }
        for (int fd : _keep)
            ::fcntl(fd, F_SETFD, 0);
        if (_closeOthers) {
            // Closes the gaps between survivors. With 5 and 8 surviving, it closes 3 to 4, 6 to 7,
            // then 9 upwards. A descriptor kept twice or next to the previous one leaves no gap
            // and closes nothing.
            unsigned from = 3;
            for (int fd : survivors) {
                if (fd < 3)
                    continue;
                if (static_cast<unsigned>(fd) > from)
                    CloseRange(from, static_cast<unsigned>(fd) - 1, loopLimit);
                from = static_cast<unsigned>(fd) + 1;
            }
            CloseRange(from, UINT_MAX, loopLimit);
        }
        if (_ownProcessGroup) {
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_IGN);
        }
        if (_clearSignalMask) {
            ::sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        if (_nice != 0) {
            [[maybe_unused]] const int ignored = ::nice(_nice);
        }
        ::execve(_program.c_str(), argv.data(), envp.data());
        // Saved at once, since the write below may change errno.
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(_execFailureStatus);
    }

    ::close(report[1]);
    // The parent's own write end has to be closed before this read, or end of file would never
    // come after a successful exec.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int is the errno of the failed exec; end of file leaves the error at 0. The pid is
    // returned either way, because the child must still be reaped.
    return {pid, got == static_cast<ssize_t>(sizeof error) ? error : 0};
}

}  // namespace QelCommon
