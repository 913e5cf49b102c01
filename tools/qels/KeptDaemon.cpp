/*
 * Runs one child and restarts it after it ends. Keep does not block for the delay, so it has to be
 * called repeatedly: one pass reaps the child and sets _due, and that pass or a later one starts
 * it again. While _due is set, _child is still the ended process and is not polled.
 */
#include "tools/qels/KeptDaemon.h"

#include "tools/qels/Console.h"

#include <stdexcept>
#include <sys/wait.h>

namespace Qels {

KeptDaemon::KeptDaemon(std::string name, std::string path, Environment env, std::string lost)
    : _name(std::move(name)), _path(std::move(path)), _env(std::move(env)), _lost(std::move(lost))
{
}

void KeptDaemon::Start()
{
    // Noted before the fork, so that a start that throws counts as a short run and lengthens the
    // next delay.
    _backoff.Started(RestartBackoff::Clock::now());
    _child = ChildProcess::Start(_path, _env);
    Say(_name + " pid " + std::to_string(_child->Pid()));
}

void KeptDaemon::Keep()
{
    const auto now = RestartBackoff::Clock::now();
    if (!_due) {
        if (!_child || !_child->Poll())
            return;
        const int status = _child->Status().value_or(0);
        const auto wait = _backoff.Ended(now);
        const std::string why = ChildProcess::Explain(status);
        Say(_name + " ended: " + ChildProcess::Describe(status) + "; starting it again " + RestartBackoff::When(wait) +
            (why.empty() ? "" : "; " + why));
        _due = now + wait;
    }
    // A wait of 0 ms passes this test at once, so the first restart happens in the pass that
    // reaped the child.
    if (now < *_due)
        return;
    _due.reset();
    try {
        Start();
    } catch (const std::exception& e) {
        Say(_name + " not started: " + e.what());
        const auto wait = _backoff.Ended(now);
        Say(_name + ": trying again " + RestartBackoff::When(wait));
        _due = now + wait;
    }
}

bool KeptDaemon::Stop(int timeoutMs)
{
    // Drops a pending restart, so a later Keep does not bring the daemon back on its account.
    _due.reset();
    if (!_child)
        return false;
    _killed = _child->Stop(timeoutMs);
    if (_killed)
        Say(_name + " did not stop within " + std::to_string(timeoutMs / 1000) + " s and was killed; " + _lost);
    return _killed;
}

bool KeptDaemon::EndedUnclean() const
{
    if (!_child)
        return false;
    const auto& status = _child->Status();
    // No status means the end was never reaped, which counts as unclean, as does any signal or
    // non-zero exit.
    return _killed || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0;
}

}  // namespace Qels
