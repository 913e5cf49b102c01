#include "logd/LogServMain.h"

#include "common/Errno.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"
#include "logd/LogServServer.h"
#include "logd/SysLogWirter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <semaphore.h>
#include <string>

namespace QelLogServer {

using QelCommon::Libc;
using QelCommon::SigNum;

namespace {

int g_parentPid = 0;
std::atomic<bool> g_exit{false};
// Posted by signal handlers (sem_post is safe there) and by the receive
// thread when it ends.
sem_t g_event;
std::atomic<LogServServer*> g_server{nullptr};

constexpr SigNum kStopSignals[] = {SigNum::SIGUSR1_, SigNum::SIGTERM_, SigNum::SIGINT_};

bool ParentGone()
{
    return Libc::Kill(g_parentPid, 0) != 0 || Libc::GetParentPid() != g_parentPid;
}

}  // namespace

int LogServMain::Main()
{
    g_parentPid = Libc::GetParentPid();
    Libc::SetProgramName("QelLogd");
    // Standard error may be a pipe nobody reads any more; reporting on it
    // must not end the daemon.
    Libc::Signal_Ignore(SigNum::SIGPIPE_);
    Libc::Sem_Init(&g_event, 0, 0);
    QelCommon::UnhandledException::SetHandler(&LogServMain::CurrentDomainUnhandledException);

    LogServServer* server = nullptr;
    try {
        server = &LogServServer::Create();
        server->SetOnWorkerEnded([] { Libc::Sem_Post(&g_event); });
        server->Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QelLogd: start failed: %s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
    g_server = server;
    Runner();
    const bool failed = server->WorkerFailed();
    server->Stop();
    g_server = nullptr;
    return failed ? 1 : 0;
}

void LogServMain::Runner()
{
    for (SigNum sig : kStopSignals)
        Libc::Signal(sig, &LogServMain::SignalParser);
    LogServServer* server = g_server;
    while (!g_exit && server && server->IsRuning()) {
        if (Libc::Sem_TimedWait(&g_event, kParentCheckMs) != 0 && Libc::LastErrno() == ETIMEDOUT && ParentGone())
            break;
    }
    for (SigNum sig : kStopSignals)
        Libc::Signal_Default(sig);
}

void LogServMain::SignalParser(int sig)
{
    if (sig == 0)
        return;
    g_exit = true;
    ::sem_post(&g_event);
}

void LogServMain::CurrentDomainUnhandledException(std::exception_ptr error, bool isTerminating)
{
    std::string text = "\n*** QelLogd unhandled exception: ";
    text += QelCommon::UnhandledException::Describe(error);
    text += isTerminating ? " (terminating)\n" : "\n";
    if (LogServServer* server = g_server)
        server->WriteSystemLog(text);
    else
        InternalWriteLog(text);
    if (isTerminating) {
        g_exit = true;
        Libc::Kill(Libc::GetPid(), SigNum::SIGUSR1_);
    }
}

void LogServMain::InternalWriteLog(std::string_view msg)
{
    const auto root = QelCommon::QelFuncs::GetQelRootPath();
    if (root)
        SysLogWirter::Write(*root + "logs/sys.log", msg);
}

}  // namespace QelLogServer
