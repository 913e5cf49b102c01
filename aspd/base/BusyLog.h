// The system-log report of connections answered busy (503) at the in-flight
// limit. A flood of busy answers must not become a flood of lines: the
// first answer after a quiet second writes a line at once, the answers
// within the next second are only counted, and the next line tells how
// many they were. The worker keeps one report for its site.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

namespace QelAspd {

class BusyLog {
public:
    static constexpr int64_t kIntervalMs = 1000;
    using Sink = std::function<void(const std::string&)>;
    // Milliseconds of a steady clock.
    using Clock = std::function<int64_t()>;

    explicit BusyLog(Sink sink, Clock clock = {});
    BusyLog(const BusyLog&) = delete;
    BusyLog& operator=(const BusyLog&) = delete;

    // The worker's report, written to the system log.
    static BusyLog& Worker();

    void SetSite(std::string site);
    // One connection was answered busy; limit is the limit it met.
    void Answered(int limit) noexcept;
    // Tells the answers counted since the last line once that line's
    // second is over; a load and a return while there are none.
    void Flush() noexcept;

private:
    // Whether this thread may write now; takes the next second if so.
    bool TakeLine() noexcept;
    // Writes a line of the answers not yet told, if there are any.
    void WriteUntold() noexcept;
    void Write(long count) noexcept;

    Sink _sink;
    Clock _clock;
    std::atomic<int64_t> _quietUntilMs{std::numeric_limits<int64_t>::min()};
    std::atomic<long> _untold{0};
    std::atomic<int> _limit{0};
    std::mutex _siteLock;
    std::string _site;
};

}  // namespace QelAspd
