// The signals that ask a manager or a worker to stop in order. Their
// handlers only record the request; the role's control loop acts on it.
#pragma once

#include "common/Libc.h"

#include <csignal>

namespace QelAspd::StopSignals {

inline constexpr QelCommon::SigNum kAll[] = {QelCommon::SigNum::SIGINT_, QelCommon::SigNum::SIGTERM_,
                                             QelCommon::SigNum::SIGUSR1_, QelCommon::SigNum::SIGUSR2_};

constexpr bool IsStop(int sig) noexcept { return sig == SIGINT || sig == SIGTERM || sig == SIGUSR1 || sig == SIGUSR2; }

inline void Install(QelCommon::Libc::SignalCallback handler) noexcept
{
    for (QelCommon::SigNum sig : kAll)
        QelCommon::Libc::Signal(sig, handler);
}

inline void Restore() noexcept
{
    for (QelCommon::SigNum sig : kAll)
        QelCommon::Libc::Signal_Default(sig);
}

}  // namespace QelAspd::StopSignals
