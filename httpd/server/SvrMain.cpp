#include "httpd/server/SvrMain.h"
#include "httpd/logging/ThrottledSysLog.h"

#include "common/Libc.h"
#include "common/UnhandledException.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/logging/Log.h"
#include "httpd/server/HttpdMain.h"
#include "httpd/server/MemoryGiveBack.h"
#include "httpd/static/StaticFileBuffer.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace QelHttpd {

using QelCommon::Libc;
using QelCommon::SigNum;

namespace {

constexpr SigNum kExitSignals[] = {SigNum::SIGINT_, SigNum::SIGTERM_, SigNum::SIGUSR1_, SigNum::SIGUSR2_};

void InstallExitSignals()
{
    for (SigNum sig : kExitSignals)
        Libc::Signal(sig, &SvrMain::ParseSignal);
}

}  // namespace

void SvrMain::RealMain(int controlFd)
{
    // From the start: a stop signal that comes while the sites load is an
    // orderly stop once they have. A hang-up is no reason to end: the
    // launcher decides when the server stops.
    InstallExitSignals();
    Libc::Signal_Ignore(SigNum::SIGHUP_);
    ParentPid = Libc::GetParentPid();
    ControlFd = controlFd;
    QelCommon::UnhandledException::SetHandler(&SvrMain::CurrentDomainUnhandledException);
    HttpdMain::Initial();
    HttpdMain::Start();
    WaitExit();
    HttpdMain::Stop();
    if (const int fd = ControlFd.exchange(0); fd > 0)
        Libc::Close(fd);
}

void SvrMain::UpdateClock()
{
    if (!ExitRequested)
        TimeHelper::Update();
}

void SvrMain::WaitExit()
{
    int64_t last = TimeHelper::MonoMsec();
    int pollErrors = 0;
    while (!ExitRequested) {
        bool check = true;
        try {
            ::pollfd pfd{ControlFd.load(), POLLIN, 0};
            const int r = ::poll(&pfd, 1, kPollMs);
            if (r > 0) {
                pollErrors = 0;
                if (pfd.revents & ~POLLIN) {
                    UpdateClock();
                    break;  // hang-up, error or no descriptor: the launcher is gone
                }
                HttpdMain::OnParentNotify(pfd.fd);
            } else if (r < 0 && errno == EINTR) {
                Libc::Sched_Yield();
                UpdateClock();
                continue;
            } else if (r < 0) {
                // A poll that keeps failing would spin: wait a little longer
                // each time, up to one pass, and still watch the launcher.
                pollErrors = std::min(pollErrors + 1, 5);
                Libc::USleep((kPollMs * 1000) >> (5 - pollErrors));
            } else {
                pollErrors = 0;
            }
        } catch (...) {
            if (ExitRequested)
                break;
            check = false;
        }
        UpdateClock();
        try {
            // Batches the log daemon did not take go again within a second.
            Log::RetryTick();
        } catch (...) {
        }
        if (check && TimeHelper::MonoMsec() - last >= kCheckEveryMs) {
            last = TimeHelper::MonoMsec();
            try {
                TimedCheckOther();
            } catch (...) {
            }
        }
    }
    // The stop has begun: no further stop signal may cut it short, whoever
    // sends it. The stop itself gives SIGUSR1 its default action back once
    // its cleanup is done, and ends by it.
    for (SigNum sig : kExitSignals)
        Libc::Signal_Ignore(sig);
}

void SvrMain::TimedCheckOther()
{
    if (ExitRequested)
        return;
    ThrottledSysLog::ConnectFailures().WriteLeftOver();
    ThrottledSysLog::FileFailures().WriteLeftOver();
    const int parent = ParentPid;
    if (Fatal || Libc::Kill(parent, 0) != 0 || Libc::GetParentPid() != parent || !HttpdMain::IsRunning)
        ExitRequested = true;
    try {
        Log::FlushTick();
    } catch (...) {
    }
    try {
        Httpd::StaticFileBuffer::CheckTimeout();
    } catch (...) {
    }
    try {
        MemoryGiveBack::Tick();
    } catch (...) {
    }
}

void SvrMain::ParseSignal(int signal)
{
    switch (signal) {
    case SIGINT:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
        ExitRequested.store(true);
        break;
    default:
        break;
    }
}

void SvrMain::SetExitSignal()
{
    if (ExitRequested.exchange(true))
        return;
    while (::kill(::getpid(), SIGUSR1) != 0 && errno == EINTR) {
    }
}

void SvrMain::CurrentDomainUnhandledException(std::exception_ptr error, bool isTerminating)
{
    const char* message = QelCommon::UnhandledException::Describe(error);
    const std::string type = QelCommon::UnhandledException::TypeName(error);
    std::string text = "\n======Qel Httpd Error =======\n";
    text += "Exception message: ";
    text += message;
    text += "\nExcetion Type name: " + type;
    text += "\nIsTermination: ";
    text += isTerminating ? "True" : "False";
    text += "\n\n" + type + ": " + message + "\n\n";
    try {
        Log::WriteSysLog(text);
    } catch (...) {
    }
    if (!isTerminating)
        return;
    Fatal = true;
    if (::kill(::getpid(), SIGUSR1) != 0) {
        // Nothing can wake the loop: end here, and say it was a failure.
        if (const int fd = ControlFd.exchange(0); fd > 0)
            ::close(fd);
        ::_exit(1);
    }
}

}  // namespace QelHttpd
