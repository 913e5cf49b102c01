// Starting and reaping the launcher's children.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Qels {

// One started program, in a process group of its own: a terminal's Ctrl-C
// reaches only the launcher, which stops its programs in order. Standard
// input is /dev/null; standard output and error are the launcher's own.
class ChildProcess {
public:
    // Starts path with the launcher's environment plus extraEnv (which
    // replaces variables of the same names, and leaves out those for which
    // drop(name) is true). keepFd, when >= 0, stays open in the child under
    // its own number. Throws std::runtime_error when fork fails; an exec
    // failure shows as the child ending with 127.
    static ChildProcess Start(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extraEnv,
                              int keepFd = -1, bool (*drop)(std::string_view name) = nullptr);

    int Pid() const noexcept { return _pid; }
    bool Running() const noexcept { return _pid > 0 && !_status; }
    // The wait status once the child has ended (reaped by Poll or Wait).
    const std::optional<int>& Status() const noexcept { return _status; }

    // Reaps the child if it has ended; true when it has.
    bool Poll();
    // Waits at most timeoutMs for the end; true when it ended.
    bool Wait(int timeoutMs);
    void Signal(int sig) const;
    // SIGTERM and SIGCONT (a stopped program then stops in order), then
    // SIGKILL when it has not ended within timeoutMs. True when it had to
    // be killed.
    bool Stop(int timeoutMs);

    // "exit N" or "signal N".
    static std::string Describe(int waitStatus);
    // Where to look for why a program ended: empty for exit 0; the system
    // log for another exit status and for SIGABRT (a fatal error writes its
    // report, then aborts); for any other signal, that it ended by it and
    // logged nothing.
    static std::string Explain(int waitStatus);

private:
    explicit ChildProcess(int pid) : _pid(pid) {}
    int _pid = -1;
    std::optional<int> _status;
};

}  // namespace Qels
