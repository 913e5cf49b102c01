// System-log lines that may come once per request (an upstream that cannot
// be reached, a file that cannot be served) let through at most once a period per key; the lines held
// back are counted and the count is written with the next line let through.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QelHttpd {

class ThrottledSysLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit ThrottledSysLog(Clock::duration period = std::chrono::seconds(1)) : _period(period) {}

    // The line to write for text under key, with the count of the lines
    // left out since the last one; none when this one is left out.
    std::optional<std::string> Admit(std::string_view key, std::string_view text, Clock::time_point now = Clock::now());
    // Admit, then write what is let through to the system log.
    void Write(std::string_view key, std::string_view text);

    // Lines for keys whose period has passed with lines left out, so a
    // burst that stops still has its count written; the counts restart.
    std::vector<std::string> TakeLeftOver(Clock::time_point now = Clock::now());
    // TakeLeftOver, written to the system log (the server's timed check).
    void WriteLeftOver();

    // The shared throttle of failed upstream connects (key: site and target).
    static ThrottledSysLog& ConnectFailures();
    // One line for a failed connect of a site to a target (a unix path or
    // an address), throttled per site and target.
    static void ConnectFailed(std::string_view site, std::string_view target, std::string_view error);
    // The shared throttle of files that cannot be served (key: site and file).
    static ThrottledSysLog& FileFailures();
    // One line for a file of a site that cannot be served, naming what went
    // wrong and the answer; throttled per site and file.
    static void FileFailed(std::string_view site, std::string_view file, std::string_view what);

private:
    struct Entry {
        Clock::time_point Last;
        uint64_t LeftOut = 0;
        std::string Text;  // the last line left out
    };
    // Keys are few (sites times targets); past this many, entries idle for a
    // period are dropped so a flood of distinct keys cannot grow the table.
    static constexpr std::size_t kMaxKeys = 4096;

    void Prune(Clock::time_point now);

    const Clock::duration _period;
    std::mutex _lock;
    std::unordered_map<std::string, Entry> _entries;
};

}  // namespace QelHttpd
