#include "common/DaemonWatch.h"

#include "common/Errno.h"
#include "common/Libc.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <semaphore.h>

namespace QelCommon {

namespace {

constexpr SigNum kStopSignals[] = {SigNum::SIGUSR1_, SigNum::SIGUSR2_, SigNum::SIGTERM_, SigNum::SIGINT_};
// Ignored for the whole life: a hang-up is no reason for a daemon to end,
// nor is a reader that went away.
constexpr SigNum kIgnoredSignals[] = {SigNum::SIGHUP_, SigNum::SIGPIPE_};

std::atomic<int> g_parentPid{0};
std::atomic<bool> g_exit{false};

// Posted by signal handlers (sem_post is safe there) and by other threads.
// Made before main, so a handler never meets it uninitialised.
struct WakeEvent {
    ::sem_t sem;
    WakeEvent() { ::sem_init(&sem, 0, 0); }
};
WakeEvent g_event;

::sigset_t StopSignalSet() noexcept
{
    ::sigset_t set;
    ::sigemptyset(&set);
    for (SigNum sig : kStopSignals)
        ::sigaddset(&set, static_cast<int>(sig));
    return set;
}

}  // namespace

void DaemonWatch::RecordParent() noexcept { RecordParent(Libc::GetParentPid()); }

void DaemonWatch::RecordParent(int pid) noexcept { g_parentPid = pid; }

int DaemonWatch::ParentPid() noexcept { return g_parentPid; }

bool DaemonWatch::ParentGone() noexcept
{
    const int parent = g_parentPid;
    return Libc::Kill(parent, 0) != 0 || Libc::GetParentPid() != parent;
}

void DaemonWatch::OnSignal(int sig) noexcept
{
    if (sig != 0)
        RequestExit();
}

void DaemonWatch::RequestExit() noexcept
{
    g_exit = true;
    ::sem_post(&g_event.sem);
}

void DaemonWatch::Wake() noexcept { ::sem_post(&g_event.sem); }

bool DaemonWatch::ExitRequested() noexcept { return g_exit; }

void DaemonWatch::Reset() noexcept
{
    g_exit = false;
    while (::sem_trywait(&g_event.sem) == 0) {
    }
}

void DaemonWatch::RouteSignals(SignalHandler handler) noexcept
{
    for (SigNum sig : kIgnoredSignals)
        Libc::Signal_Ignore(sig);
    for (SigNum sig : kStopSignals)
        Libc::Signal(sig, handler);
}

void DaemonWatch::Run(SignalHandler handler, const std::function<bool()>& keepRunning, int parentCheckMs)
{
    RouteSignals(handler);
    while (!g_exit && (!keepRunning || keepRunning())) {
        if (Libc::Sem_TimedWait(&g_event.sem, parentCheckMs) != 0 && Libc::LastErrno() == ETIMEDOUT &&
            ParentGone()) {
            g_exit = true;
            break;
        }
    }
    IgnoreStopSignals();
}

void DaemonWatch::IgnoreStopSignals() noexcept
{
    // Process-wide: a mask would hold back only the calling thread's share,
    // and any other thread would take the default action.
    for (SigNum sig : kStopSignals)
        Libc::Signal_Ignore(sig);
}

StopSignalsBlocked::StopSignalsBlocked() noexcept
{
    const ::sigset_t stop = StopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &stop, &_previous);
}

StopSignalsBlocked::~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }

}  // namespace QelCommon
