/*
 * Runs a site's workers as child processes of the manager and reports how they end. A start builds
 * the environment and title, spawns the program, waits briefly and looks once for an early death,
 * so a worker that dies at once is returned as a failed start with its wait status. Later ends are
 * found by non-blocking polling in HasEnded. Either way the child is reaped, so its status can be
 * obtained only once.
 */
#include "aspd/roles/AspdChildHelper.h"

#include "aspd/base/LogHelper.h"
#include "aspd/base/StartupArgs.h"
#include "aspd/base/WorkerTempDir.h"
#include "common/ChildSpawn.h"
#include "common/Errno.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>

namespace QelAspd {

namespace {

using QelCommon::Libc;
namespace QelFuncs = QelCommon::QelFuncs;

// A negative increment asks for a higher scheduling priority than the manager's own.
constexpr int kNiceIncrement = -5;
constexpr std::size_t kTitleLimit = 20;
constexpr std::size_t kTitleCut = 18;

// A name shorter than nine characters is compared whole; substr from 0 does not throw for it.
bool IsOwnVariable(std::string_view name) { return name.substr(0, 9) == StartupArgs::kEnvPrefix; }

}  // namespace

AspdChildHelper::AspdChildHelper(std::string siteName, std::string root, int listener, int pipefd)
    : _siteName(std::move(siteName)), _root(std::move(root)), _listener(listener), _pipefd(pipefd)
{
}

void AspdChildHelper::WriteLog(const std::string& text) { LogHelper::WriteSystemLog(text); }

// The inherited variables of this program are filtered out and only the set built here is passed
// on. The manager descriptor is named only when it is above 0, the same test that decides whether
// the spawn keeps it open.
std::vector<std::string> AspdChildHelper::WorkerEnvironment(const std::string& siteName, int listener,
                                                            const std::string& root, int pipefd, bool quiet)
{
    std::vector<std::pair<std::string, std::string>> set{
        {StartupArgs::kEnvSiteName, siteName},
        {StartupArgs::kEnvListenFd, std::to_string(listener)},
        {StartupArgs::kEnvSiteRoot, root},
    };
    if (pipefd > 0)
        set.emplace_back(StartupArgs::kEnvManagerFd, std::to_string(pipefd));
    if (quiet)
        set.emplace_back(StartupArgs::kEnvQuietStart, "1");
    // Any other variable of ours (a listening address above all) would
    // turn the worker into a second manager.
    return QelCommon::ChildSpawn::Environment(set, &IsOwnVariable);
}

// A name of exactly 20 characters stays whole; one of 25 becomes its first 18 and "..", again 20
// in all.
std::string AspdChildHelper::ProcessTitle(const std::string& siteName)
{
    const std::string name = siteName.size() > kTitleLimit ? siteName.substr(0, kTitleCut) + ".." : siteName;
    return "QelAspd[" + name + "]";
}

void AspdChildHelper::DelTempDir(const std::string& siteName, int pid)
{
    WorkerTempDir::Remove(WorkerTempDir::Root(), siteName, pid);
}

// Both kinds of failure are logged here, but the caller learns only the pid: it is negative when
// the fork failed.
void AspdChildHelper::CreateAndExecute(int& pid, bool quiet)
{
    QelCommon::ChildSpawn spawn(kProgram, {ProcessTitle(_siteName)},
                                WorkerEnvironment(_siteName, _listener, _root, _pipefd, quiet));
    spawn.Keep(_listener)
        .Keep(_pipefd > 0 ? _pipefd : -1)
        .CloseOthers()
        .StandardIo(QelCommon::ChildSpawn::Stdio::AllNull)
        .ClearSignalMask()
        .Nice(kNiceIncrement)
        .ExecFailureStatus(kExecFailureStatus);
    const auto started = spawn.Start();
    pid = started.Pid;
    if (started.Pid < 0)
        WriteLog("* Error: QelAspd site " + _siteName + ": fork failed: " + QelCommon::ErrnoName(started.Error));
    else if (started.ExecFailed())
        WriteLog("* Error: QelAspd site " + _siteName + ": cannot run " + kProgram + ": " +
                 QelCommon::ErrnoName(started.Error));
}

IWorkerProcesses::Started AspdChildHelper::CreateAndStartup(bool isstopping, bool quiet)
{
    if (isstopping)
        return {};
    int pid = -1;
    CreateAndExecute(pid, quiet);
    if (pid < 1)
        return {};
    // This blocks the calling thread, so every start costs the manager at least this long.
    Pause(kFirstCheckMs);
    int status = 0;
    int r = -1;
    // Only an interrupted call is repeated, and a limited number of times, so a stream of signals
    // cannot hold the manager here.
    for (int attempt = 0; attempt < kInterruptedRetries; ++attempt) {
        r = ::waitpid(pid, &status, WNOHANG);
        if (r >= 0 || errno != EINTR)
            break;
        Pause(kInterruptedRetryMs);
    }
    if (r < 0 && errno != EINTR)
        WriteLog("* Error: QelAspd site " + _siteName + ": waitpid of worker " + std::to_string(pid) +
                 " failed: " + QelCommon::ErrnoName(errno));
    // The directory is removed only once the child is known to be reaped; a running worker still
    // needs it.
    if (r == pid)
        DelTempDir(_siteName, pid);
    // With WNOHANG, 0 means the child exists and has not ended: the only result that returns a
    // live pid.
    if (r == 0)
        return {pid, kNoStatus};
    return {-1, r == pid ? status : kNoStatus};
}

// A true answer with a status also reaps the child. Asking again about the same pid would meet
// ECHILD and answer true without a status, so the caller has to keep the first result.
bool AspdChildHelper::HasEnded(int pid, int& status)
{
    status = kNoStatus;
    for (;;) {
        const int r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0)
            return false;
        if (r == pid)
            return true;
        if (errno == EINTR) {
            Pause(10);
            continue;
        }
        // No child of ours by that pid: it was reaped already, whatever
        // process may hold the number now.
        status = kNoStatus;
        // For errors other than ECHILD the process table decides whether the pid is still there.
        return errno == ECHILD || !QelFuncs::PidExistsFromProc(pid);
    }
}

void AspdChildHelper::Tell(const std::string& text)
{
    WriteLog(text);
    // Without the log daemon the line went to standard output already.
    if (LogHelper::DaemonAvailable()) {
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
    }
}

// Only an interrupted call is repeated; any other failure, such as a process already gone, ends
// the loop without a report.
void AspdChildHelper::SignalStop(int pid)
{
    while (Libc::Kill(pid, QelCommon::SigNum::SIGUSR2_) != 0 && Libc::LastErrno() == EINTR)
        Libc::Sched_Yield();
}

long AspdChildHelper::NowMs() { return QelFuncs::NowTimeTicks(); }

void AspdChildHelper::Pause(int ms) { QelFuncs::Sleep(ms); }

}  // namespace QelAspd
