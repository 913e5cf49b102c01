/*
 * Takes the daemon from start to exit status: handlers first, then the configuration path, the
 * replacement of an earlier instance, the service, the pid file and a blocking wait. Main runs
 * these steps in order on the main thread. A failure on another thread reaches it through
 * CurrentDomain_UnhandledException, which sets g_serviceFailed and requests the exit; Main then
 * winds down as after a signal, but returns 1.
 */
#include "stated/StateServer.h"

#include "common/DaemonWatch.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"
#include "stated/PidFile.h"
#include "stated/RemotingConfiguration.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace QelState {

using QelCommon::DaemonWatch;
using QelCommon::Libc;

namespace {

// Atomic because the handler may set it on the service thread while Main reads it on the main
// thread.
std::atomic<bool> g_serviceFailed{false};

bool FileExists(const std::string& path)
{
    // With an error_code the check reports no failure by throwing; a path that cannot be examined
    // counts as missing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

int StartFailed(const std::string& what)
{
    std::fprintf(stderr, "QelStated: start failed: %s\n", what.c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace

std::optional<std::string> StateServer::TakeConfigPath()
{
    auto value = Libc::TakeEnv(kConfigVariable);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

int StateServer::Main(int, char**)
{
    Libc::SetProgramName("QelStated");
    QelCommon::UnhandledException::SetHandler(&StateServer::CurrentDomain_UnhandledException);
    DaemonWatch::RecordParent();
    // From here a stop signal ends the daemon in order: once the pid file
    // exists, nothing may end it without deleting the file.
    // SIGHUP and SIGPIPE (standard error may be a pipe nobody reads any
    // more) are ignored.
    DaemonWatch::RouteSignals(&StateServer::SignalParser);

    const auto configPath = TakeConfigPath();
    if (!configPath) {
        std::fprintf(stdout, "%s\n", kNotSetText);
        std::fflush(stdout);
        return 1;
    }
    if (!FileExists(*configPath))
        return 1;

    const auto root = QelCommon::QelFuncs::GetQelRootPath();
    if (!root)
        return StartFailed("cannot find the installation root");
    const std::string pidPath = *root + kPidFileName;
    // Must precede Configure: while an earlier instance still listens, StateSocket::Listen refuses
    // the path.
    PidFile::ReplaceEarlierInstance(pidPath);

    if (!FileExists(*configPath))
        return 1;
    try {
        RemotingConfiguration::Configure(*configPath);
    } catch (const std::exception& e) {
        RemotingConfiguration::Shutdown();
        return StartFailed(e.what());
    }
    if (!PidFile::Write(pidPath, Libc::GetPid())) {
        // Saved first, since UnLink and Shutdown may overwrite errno before the message is built.
        const int err = Libc::LastErrno();
        Libc::UnLink(pidPath.c_str());
        RemotingConfiguration::Shutdown();
        return StartFailed("cannot write " + pidPath + ": " + std::strerror(err));
    }

    Runner();
    // The pid file is deleted last, so it stays in place until the service has been shut down.
    RemotingConfiguration::Shutdown();
    Libc::UnLink(pidPath.c_str());
    return g_serviceFailed ? 1 : 0;
}

void StateServer::Runner() { DaemonWatch::Run(&StateServer::SignalParser); }

void StateServer::SignalParser(int sig) { DaemonWatch::OnSignal(sig); }

void StateServer::CurrentDomain_UnhandledException(std::exception_ptr error, bool isTerminating)
{
    std::fprintf(stderr, "QelStated: unhandled exception: %s%s\n", QelCommon::UnhandledException::Describe(error),
                 isTerminating ? " (terminating)" : "");
    std::fflush(stderr);
    if (isTerminating) {
        // Set before the exit is requested, so Main cannot wake up and still read false.
        g_serviceFailed = true;
        DaemonWatch::RequestExit();
    }
}

}  // namespace QelState
