/*
 * Brings the process up in a fixed order: signal handling and the failure handler, then the
 * settings, then one role, whose status becomes the exit status. A failure or stop signal during
 * start-up therefore already finds its handling in place. The site name is shared between start-up
 * and the failure report, which may be built on another thread.
 */
#include "aspd/roles/Program.h"

#include "aspd/base/LogHelper.h"
#include "aspd/base/StartupArgs.h"
#include "aspd/roles/MainManager.h"
#include "aspd/roles/MainWorker.h"
#include "aspd/roles/StopSignals.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"

#include <chrono>
#include <mutex>
#include <sys/prctl.h>
#include <vector>

namespace QelAspd {

namespace {

using QelCommon::Libc;
using QelCommon::UnhandledException;

constexpr auto kFatalStopWait = std::chrono::seconds(10);

// Guards g_siteName, which stays empty in reports until the settings are resolved.
std::mutex g_siteLock;
std::string g_siteName;

std::string SiteForReport()
{
    std::lock_guard lock(g_siteLock);
    return g_siteName;
}

std::string ThreadName()
{
    // The kernel writes at most 16 bytes with the terminator, so the zeroed array always ends in a
    // null.
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        return "?";
    return name;
}

}  // namespace

std::string Program::FailureReport(std::exception_ptr error, bool isTerminating, const std::string& siteName)
{
    std::string text = "\n*** QelAspd: unhandled exception\n";
    text += "Site: " + siteName + "\n";
    text += "Sender: thread " + std::to_string(QelCommon::QelFuncs::GetLwp()) + " (" + ThreadName() +
            ") of process " + std::to_string(Libc::GetPid()) + "\n";
    text += "Exception: " + UnhandledException::TypeName(error) + ": " + UnhandledException::Describe(error) + "\n";
    text += std::string("Is terminating: ") + (isTerminating ? "True" : "False") + "\n";
    return text;
}

void Program::MainDomain_UnhandledException(std::exception_ptr error, bool isTerminating)
{
    LogHelper::WriteSystemLog(FailureReport(error, isTerminating, SiteForReport()));
    // The report is written before the signal goes out. Until the role installs its handlers the
    // signal stays pending.
    if (isTerminating)
        Libc::Kill(Libc::GetPid(), QelCommon::SigNum::SIGUSR1_);
}

int Program::Main(int argc, char** argv)
{
    // A hang-up or a reader that went away is no reason to end (a manager
    // takes SIGHUP as its reload later); a stop signal waits for the role.
    Libc::Signal_Ignore(QelCommon::SigNum::SIGHUP_);
    Libc::Signal_Ignore(QelCommon::SigNum::SIGPIPE_);
    StopSignals::Hold();
    UnhandledException::SetHandler(&Program::MainDomain_UnhandledException);
    UnhandledException::HookTerminate(kFatalStopWait);

    // A worker started while its site's starts fail: the manager has
    // reported the run, and this worker's report would only repeat it.
    if (Libc::TakeEnv(StartupArgs::kEnvQuietStart))
        LogHelper::HoldSystemLog(true);
    // With argc 0 both ends of the range are argv and the list is empty; otherwise the program
    // name is skipped.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    StartupArgs& startup = StartupArgs::Init(args);
    if (!startup.Success) {
        LogHelper::WriteSystemLog("* Error: QelAspd cannot start: " + startup.ErrorMessage);
        if (!startup.SiteName.empty())
            LogHelper::WriteSystemLog("* Error: QelAspd site " + startup.SiteName + ", root '" +
                                      startup.PhysicalPath + "'.");
        return 1;
    }
    {
        // The inner block releases the lock before the role runs; held longer, it would block
        // SiteForReport.
        std::lock_guard lock(g_siteLock);
        g_siteName = startup.SiteName;
    }
    int status = 1;
    try {
        status = startup.ListenSocketFd != 0 ? MainWorker::RealMain(startup) : MainManager::RealMain(startup);
    } catch (...) {
        // The role has already ended by its exception, so no stop signal is needed.
        MainDomain_UnhandledException(std::current_exception(), false);
        status = 1;
    }
    Libc::_Exit(status);
}

}  // namespace QelAspd
