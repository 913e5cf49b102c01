#include "aspd/base/BusyLog.h"

#include "aspd/base/LogHelper.h"

#include <chrono>

namespace QelAspd {

namespace {

int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

BusyLog::BusyLog(Sink sink, Clock clock) : _sink(std::move(sink)), _clock(clock ? std::move(clock) : Clock(&SteadyMs))
{
}

BusyLog& BusyLog::Worker()
{
    static BusyLog report([](const std::string& line) { LogHelper::WriteSystemLog(line); });
    return report;
}

void BusyLog::SetSite(std::string site)
{
    std::lock_guard lock(_siteLock);
    _site = std::move(site);
}

bool BusyLog::TakeLine() noexcept
{
    int64_t now = 0;
    try {
        now = _clock();
    } catch (...) {
        return false;
    }
    int64_t until = _quietUntilMs.load(std::memory_order_acquire);
    return now >= until && _quietUntilMs.compare_exchange_strong(until, now + kIntervalMs);
}

void BusyLog::Answered(int limit) noexcept
{
    _limit.store(limit, std::memory_order_relaxed);
    _untold.fetch_add(1, std::memory_order_relaxed);
    if (TakeLine())
        WriteUntold();
}

void BusyLog::Flush() noexcept
{
    if (_untold.load(std::memory_order_relaxed) != 0 && TakeLine())
        WriteUntold();
}

void BusyLog::WriteUntold() noexcept
{
    // Taking the second and taking the count are two steps: a thread held
    // between them may find its count told by a later second's line.
    if (const long count = _untold.exchange(0); count > 0)
        Write(count);
}

void BusyLog::Write(long count) noexcept
{
    try {
        std::string site;
        {
            std::lock_guard lock(_siteLock);
            site = _site;
        }
        std::string line = "* Warning: QelAspd site " + site + ": " + std::to_string(count) +
                           (count == 1 ? " connection" : " connections") +
                           " answered busy (503) at the in-flight limit of " +
                           std::to_string(_limit.load(std::memory_order_relaxed)) + "; at most one such line a second.";
        if (_sink)
            _sink(line);
    } catch (...) {
        // A report that finds no memory is dropped; the answers went out.
    }
}

}  // namespace QelAspd
