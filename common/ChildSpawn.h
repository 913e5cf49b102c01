// Starting a program by fork and exec. Everything the child needs (the
// argument and environment arrays, the descriptor plan) is built before
// the fork, because after it the child of a threaded process may only make
// system calls: it allocates, locks and logs nothing.
//
// An exec failure is reported back through a close-on-exec pipe, so the
// parent learns the reason at once and the child only exits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelCommon {

class ChildSpawn {
public:
    enum class Stdio {
        Inherit,    // 0, 1 and 2 stay the parent's
        NullInput,  // 0 on /dev/null, 1 and 2 the parent's
        AllNull,    // 0, 1 and 2 on /dev/null
    };

    struct Result {
        // The child's pid (it must be reaped), or -1 when fork failed.
        int Pid = -1;
        // errno of the failed fork, or of the failed exec (the child then
        // has ended, or is ending, with the exec-failure status); 0 otherwise.
        int Error = 0;
        bool ExecFailed() const noexcept { return Pid > 0 && Error != 0; }
    };

    // argv[0] is the process title; an empty argv gives {program}.
    ChildSpawn(std::string program, std::vector<std::string> argv, std::vector<std::string> environment);

    // Stays open in the child under its own number (close-on-exec cleared).
    ChildSpawn& Keep(int fd);
    // Every descriptor from 3 that is not kept is closed in the child.
    ChildSpawn& CloseOthers();
    ChildSpawn& StandardIo(Stdio mode);
    // The child unblocks every signal.
    ChildSpawn& ClearSignalMask();
    // The child leads a process group of its own and ignores SIGTTOU, so a
    // terminal's signals reach only the parent while the child may still
    // write to that terminal.
    ChildSpawn& OwnProcessGroup();
    // nice(increment) in the child; a failure is ignored.
    ChildSpawn& Nice(int increment);
    // The child's exit status when exec fails (127 by default).
    ChildSpawn& ExecFailureStatus(int status);

    Result Start() const;

    // This process's environment without the variables for which
    // drop(name) is true, with `set` added (replacing variables of the
    // same names). Entries are "NAME=value".
    static std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& set,
                                                bool (*drop)(std::string_view name) = nullptr);

private:
    std::string _program;
    std::vector<std::string> _argv;
    std::vector<std::string> _environment;
    std::vector<int> _keep;
    bool _closeOthers = false;
    Stdio _stdio = Stdio::Inherit;
    bool _clearSignalMask = false;
    bool _ownProcessGroup = false;
    int _nice = 0;
    int _execFailureStatus = 127;
};

}  // namespace QelCommon
