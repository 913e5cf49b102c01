/*
 * Sends a line once and, while the daemon answers Busy, again after growing pauses until
 * kBusyBudget is spent. Lines given up are added to one atomic counter, and a line that gets
 * through triggers an attempt to report it. That counter is the only state the calls change.
 */
#include "aspd/base/SystemLogSender.h"

#include <algorithm>
#include <thread>

namespace QelAspd {

namespace {

using Clock = std::chrono::steady_clock;

// The first pause is short: a daemon that is merely busy empties its
// queue within a fraction of a millisecond.
constexpr std::chrono::microseconds kFirstPause{200};
constexpr std::chrono::microseconds kLongestPause{2000};

}  // namespace

SystemLogSender::SystemLogSender(QelCommon::QelMessageSender& sender, std::string origin)
    : _sender(sender), _origin(std::move(origin))
{
}

std::string SystemLogSender::CountLine(uint64_t count) const
{
    return "* Error: " + _origin + ": " + std::to_string(count) +
           " system-log line(s) were lost: the log daemon did not take them in time.";
}

SystemLogSender::Result SystemLogSender::Write(std::string_view line)
{
    Result result = _sender.WriteSystemLog(line);
    if (result == Result::Busy) {
        const auto deadline = Clock::now() + kBusyBudget;
        auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline)
                break;
            // If sending took no time, the pauses would be 200, 400, 800 and 1600 microseconds,
            // then 2000 each. The last is cut to what is left of the 20 ms, so a final try falls
            // at the deadline.
            std::this_thread::sleep_for(std::min(pause, deadline - now));
            result = _sender.WriteSystemLog(line);
            if (result != Result::Busy)
                break;
            pause = std::min<Clock::duration>(pause * 2, kLongestPause);
        }
    }
    switch (result) {
    case Result::Sent:
        SendUnsentCount();
        break;
    case Result::NoDaemon:
        break;
    case Result::Busy:
    case Result::NotSent:
        _unsent.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    return result;
}

bool SystemLogSender::SendUnsentCount()
{
    // Called after every line sent: a plain read when nothing is owed.
    if (_unsent.load(std::memory_order_relaxed) == 0)
        return true;
    // The exchange claims the whole count, so two threads cannot report the same losses.
    const uint64_t count = _unsent.exchange(0, std::memory_order_relaxed);
    if (count == 0)
        return true;
    if (_sender.WriteSystemLog(CountLine(count)) == Result::Sent)
        return true;
    // Added back, not stored: with 3 claimed and 2 more lost meanwhile, 5 are owed.
    _unsent.fetch_add(count, std::memory_order_relaxed);
    return false;
}

}  // namespace QelAspd
