// Starting one worker of a site: fork, and in the child only system calls
// until this same program runs again (/proc/self/exe) in the worker role,
// with the listening socket, the workers' end of the socketpair and
// /dev/null on 0-2 as its only descriptors.
#pragma once

#include "aspd/roles/IWorkerProcesses.h"

#include <string>
#include <vector>

namespace QelAspd {

class AspdChildHelper final : public IWorkerProcesses {
public:
    static constexpr const char* kProgram = "/proc/self/exe";
    static constexpr int kExecFailureStatus = 255;
    // The first check of a new worker, and how often it is asked again
    // while waitpid is interrupted.
    static constexpr int kFirstCheckMs = 50;
    static constexpr int kInterruptedRetryMs = 20;
    static constexpr int kInterruptedRetries = 51;

    AspdChildHelper(std::string siteName, std::string root, int listener, int pipefd);

    // One worker: its pid while it runs, else -1 (fork or exec failed, or
    // it ended at once, with its wait status).
    Started CreateAndStartup(bool isstopping, bool quiet = false);
    // Fork and exec; pid is the child's, or -1.
    void CreateAndExecute(int& pid, bool quiet = false);
    static void WriteLog(const std::string& text);

    // The worker's environment: this process's without any QEL_ASPD_*
    // variable, plus the site name, the listening descriptor, the root,
    // (when there is a pair) the workers' end of the socketpair and (when
    // quiet) the request to keep its start-up lines to itself.
    static std::vector<std::string> WorkerEnvironment(const std::string& siteName, int listener,
                                                      const std::string& root, int pipefd, bool quiet = false);
    // argv[0] of a worker: the site name, cut to 18 characters and ".."
    // when longer than 20.
    static std::string ProcessTitle(const std::string& siteName);
    // The manager's removal of a dead worker's temporary directory.
    static void DelTempDir(const std::string& siteName, int pid);

    // IWorkerProcesses
    Started StartWorker(bool quiet) override { return CreateAndStartup(false, quiet); }
    bool HasEnded(int pid, int& status) override;
    void SignalStop(int pid) override;
    void RemoveTempDir(int pid) override { DelTempDir(_siteName, pid); }
    void SetRoot(const std::string& root) override { _root = root; }
    long NowMs() override;
    void Pause(int ms) override;
    void Log(const std::string& text) override { WriteLog(text); }
    void Tell(const std::string& text) override;

private:
    std::string _siteName;
    std::string _root;
    int _listener;
    int _pipefd;
};

}  // namespace QelAspd
