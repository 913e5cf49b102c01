#include "tools/qels/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <signal.h>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Qels {

ChildProcess ChildProcess::Start(const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& extraEnv, int keepFd)
{
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extraEnv)
            replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                                    entry[name.size()] == '=');
        if (!replaced)
            envText.emplace_back(entry);
    }
    for (const auto& [name, value] : extraEnv)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    const int pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0 && devNull != 0) {
            ::dup2(devNull, 0);
            ::close(devNull);
        }
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return ChildProcess(pid);
}

bool ChildProcess::Poll()
{
    if (_pid <= 0 || _status)
        return true;
    int status = 0;
    const int r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = status;
        return true;
    }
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
    if (Running())
        ::kill(_pid, sig);
}

void ChildProcess::Stop(int timeoutMs)
{
    if (Poll())
        return;
    Signal(SIGTERM);
    if (!Wait(timeoutMs)) {
        Signal(SIGKILL);
        Wait(timeoutMs);
    }
}

std::string ChildProcess::Describe(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
        return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(waitStatus);
}

}  // namespace Qels
