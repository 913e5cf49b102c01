/*
 * Starts the server, keeps the main thread in the watch loop and turns the way the receive thread
 * ended into the exit status. The callbacks are static, so they reach the server through g_server,
 * which is set only after a successful start and cleared after Stop. An exception reported outside
 * that span is written to sys.log without the server.
 */
#include "logd/LogServMain.h"

#include "common/DaemonWatch.h"
#include "common/Errno.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"
#include "logd/LogServServer.h"
#include "logd/SysLogWriter.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace QelLogServer {

using QelCommon::DaemonWatch;
using QelCommon::Libc;

namespace {

std::atomic<LogServServer*> g_server{nullptr};

}  // namespace

int LogServMain::Main()
{
    DaemonWatch::RecordParent();
    Libc::SetProgramName("QelLogd");
    // From the start: a stop signal that comes while the daemon starts is
    // an orderly stop, which writes what it holds. SIGPIPE is ignored with
    // SIGHUP: standard error may be a pipe nobody reads any more.
    DaemonWatch::RouteSignals(&LogServMain::SignalParser);
    QelCommon::UnhandledException::SetHandler(&LogServMain::CurrentDomainUnhandledException);

    LogServServer* server = nullptr;
    try {
        server = &LogServServer::Create();
        // Set before Start, because the receive thread reads the callback without a lock. The wake
        // lets the main thread notice that IsRunning has turned false.
        server->SetOnWorkerEnded([] { DaemonWatch::Wake(); });
        server->Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QelLogd: start failed: %s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
    g_server = server;
    Runner();
    // Must be read before Stop, which sets the exit flag; from then on WorkerFailed returns false
    // however the thread ended.
    const bool failed = server->WorkerFailed();
    server->Stop();
    g_server = nullptr;
    return failed ? 1 : 0;
}

void LogServMain::Runner()
{
    LogServServer* server = g_server;
    DaemonWatch::Run(&LogServMain::SignalParser, [server] { return server && server->IsRunning(); },
                     kParentCheckMs);
}

void LogServMain::SignalParser(int sig) { DaemonWatch::OnSignal(sig); }

void LogServMain::CurrentDomainUnhandledException(std::exception_ptr error, bool isTerminating)
{
    std::string text = "\n*** QelLogd unhandled exception: ";
    text += QelCommon::UnhandledException::Describe(error);
    text += isTerminating ? " (terminating)\n" : "\n";
    if (LogServServer* server = g_server)
        server->WriteSystemLog(text);
    else
        InternalWriteLog(text);
    if (isTerminating)
        DaemonWatch::RequestExit();
}

void LogServMain::InternalWriteLog(std::string_view msg)
{
    // The root is looked up anew because there may be no server to ask; without a root the message
    // is dropped.
    const auto root = QelCommon::QelFuncs::GetQelRootPath();
    if (root)
        SysLogWriter::Write(*root + "logs/sys.log", msg);
}

}  // namespace QelLogServer
