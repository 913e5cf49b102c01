// The signals that ask a manager or a worker to stop in order. Their
// handlers only record the request; the role's control loop acts on it.
#pragma once

#include "common/Libc.h"

#include <csignal>

namespace QelAspd::StopSignals {

inline constexpr QelCommon::SigNum kAll[] = {QelCommon::SigNum::SIGINT_, QelCommon::SigNum::SIGTERM_,
                                             QelCommon::SigNum::SIGUSR1_, QelCommon::SigNum::SIGUSR2_};

constexpr bool IsStop(int sig) noexcept { return sig == SIGINT || sig == SIGTERM || sig == SIGUSR1 || sig == SIGUSR2; }

inline ::sigset_t Set() noexcept
{
    ::sigset_t set;
    ::sigemptyset(&set);
    for (QelCommon::SigNum sig : kAll)
        ::sigaddset(&set, static_cast<int>(sig));
    return set;
}

// Until the role has its handlers: a stop signal that comes meanwhile
// waits, and is then an orderly stop (not the default action).
inline void Hold() noexcept
{
    const ::sigset_t set = Set();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Routes the stop signals to handler and lets through those Hold kept.
inline void Install(QelCommon::Libc::SignalCallback handler) noexcept
{
    for (QelCommon::SigNum sig : kAll)
        QelCommon::Libc::Signal(sig, handler);
    const ::sigset_t set = Set();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Once the orderly stop has begun: the whole process ignores further stop
// signals (a stopper sends SIGTERM and then SIGINT, Ctrl-C reaches the
// whole group), so none can end it before its cleanup is done.
inline void Ignore() noexcept
{
    for (QelCommon::SigNum sig : kAll)
        QelCommon::Libc::Signal_Ignore(sig);
}

}  // namespace QelAspd::StopSignals
