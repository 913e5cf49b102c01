/*
 * Starts a child process and follows it to its end through its pid and, once it is reaped, its
 * stored wait status. Wait, and through it Stop, relies on Poll, which does the reaping.
 */
#include "tools/qels/ChildProcess.h"

#include "common/ChildSpawn.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

namespace Qels {

ChildProcess ChildProcess::Start(const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& extraEnv, int keepFd,
                                 bool (*drop)(std::string_view name))
{
    QelCommon::ChildSpawn spawn(path, {path}, QelCommon::ChildSpawn::Environment(extraEnv, drop));
    // In a process group of its own the child does not get the Ctrl-C typed for the launcher.
    spawn.StandardIo(QelCommon::ChildSpawn::Stdio::NullInput).Keep(keepFd).OwnProcessGroup();
    const auto started = spawn.Start();
    if (started.Pid < 0)
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(started.Error));
    return ChildProcess(started.Pid);
}

bool ChildProcess::Poll()
{
    // Once reaped, the pid may belong to another process, so it is not waited for again.
    if (_pid <= 0 || _status)
        return true;
    int status = 0;
    const int r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = status;
        return true;
    }
    // The child was already reaped elsewhere and its status is lost; 0 stands in for it.
    if (r < 0 && errno == ECHILD) {
        _status = 0;
        return true;
    }
    return false;
}

bool ChildProcess::Wait(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Poll()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void ChildProcess::Signal(int sig) const
{
    // A pid of 0 or -1 would signal a whole group or more.
    if (Running())
        ::kill(_pid, sig);
}

// Returns true only when SIGKILL was needed. SIGCONT lets a suspended child act on SIGTERM.
bool ChildProcess::Stop(int timeoutMs)
{
    if (Poll())
        return false;
    Signal(SIGTERM);
    Signal(SIGCONT);
    if (Wait(timeoutMs))
        return false;
    Signal(SIGKILL);
    Wait(timeoutMs);
    return true;
}

// Takes the raw wait status: 256 gives "exit 1" and 9 gives "signal 9".
std::string ChildProcess::Describe(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
        return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(waitStatus);
}

std::string ChildProcess::Explain(int waitStatus)
{
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        return {};
    // SIGABRT is left to the log message below, since an aborting program can still log its
    // reason.
    if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) != SIGABRT) {
        const char* name = ::sigabbrev_np(WTERMSIG(waitStatus));
        return std::string("it was ended by ") + (name ? std::string("SIG") + name : "that signal") +
               " and logged nothing";
    }
    return "the reason is in the system log (sys.log in the log folder that qel.conf names)";
}

}  // namespace Qels
