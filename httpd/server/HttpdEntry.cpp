/*
 * Prepares the process and hands control to SvrMain::RealMain. Priority, signals and environment
 * values come first; without a usable control descriptor and parent process it prints a hint and
 * ends with status 0. After that the start time and the open-file limit are set before RealMain
 * runs, and an exception from these steps or from RealMain becomes status 1.
 */
#include "httpd/server/HttpdEntry.h"

#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"
#include "httpd/base/HttpdGlobalConstants.h"
#include "httpd/logging/Log.h"
#include "httpd/server/ConsoleReport.h"
#include "httpd/server/ControlFrame.h"
#include "httpd/server/RequestTimeoutKnob.h"
#include "httpd/server/SvrMain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace QelHttpd {

using QelCommon::Libc;

namespace {

constexpr long kOpenFiles = 65536;
constexpr auto kFatalStopWait = std::chrono::seconds(10);

}  // namespace

int HttpdEntry::Main()
{
    Libc::Nice(-10);
    // The general pool keeps 32 workers at least (ThreadPool::kMinThreads).
    Libc::SetProgramName("QelHttpd");
    // With SIGPIPE ignored, a write to a connection the peer has closed fails with an error
    // instead of ending the process.
    Libc::Signal_Ignore(QelCommon::SigNum::SIGPIPE_);

    const auto fdText = Libc::TakeEnv("QEL_READEVENT_FD");
    const auto startText = Libc::TakeEnv("QEL_STARTTIME_SEC");
    if (const auto timeouts = Libc::TakeEnv(kRequestTimeoutVariable))
        ApplyRequestTimeoutKnob(*timeouts);
    const auto controlFd = ControlFrame::ParseControlFd(fdText);
    if (!controlFd || Libc::GetParentPid() <= 4) {
        std::fputs("-------------------------------\n QelHttpd: Please run qels! \n-------------------------------\n",
                   stdout);
        std::fflush(stdout);
        return 0;
    }

    QelCommon::UnhandledException::HookTerminate(kFatalStopWait);
    try {
        const int64_t nowSec = QelCommon::QelFuncs::NowTimeNum2() / 1000;
        // The view points into startText, which lives until Main returns; a missing variable is
        // passed on as absent, and the start time is then nowSec.
        QelHttpdMain::StartTimeSec =
            ControlFrame::ResolveStartTimeSec(startText ? std::optional<std::string_view>(*startText) : std::nullopt,
                                              nowSec);
        // The limit is only ever raised: a process that already allows more keeps its own.
        if (QelCommon::QelFuncs::ScOpenMAX() < kOpenFiles)
            QelCommon::QelFuncs::SetOpenFileMax(kOpenFiles);
        SvrMain::RealMain(*controlFd);
        return 0;
    } catch (const std::exception& e) {
        Log::WriteSysLog(std::string("\n*** QelHttpd message: Start qel worker process failed:\n") + e.what());
        ConsoleReport::Line(std::string("QelHttpd: start failed: ") + e.what());
    } catch (...) {
        Log::WriteSysLog("\n*** QelHttpd message: Start qel worker process failed:\nunknown exception");
    }
    return 1;
}

}  // namespace QelHttpd
