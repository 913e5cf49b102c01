// System-log lines that may come once per request (an upstream that cannot
// be reached, a file that cannot be served) let through at most once a period per key; the lines held
// back are counted and the count is written with the next line let through.
//
// The table of keys is bounded: past its bound a new key takes the place
// of the key used least recently, in constant time, so a flood of distinct
// keys neither grows the table nor slows the callers. A count the evicted
// key still held is not lost: it joins one shared count of such lines,
// written by the timed check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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

    // Keys are few (sites times targets); this many is far above that.
    static constexpr std::size_t kMaxKeys = 4096;

    explicit ThrottledSysLog(Clock::duration period = std::chrono::seconds(1), std::size_t maxKeys = kMaxKeys);

    // The line to write for text under key, with the count of the lines
    // left out since the last one; none when this one is left out.
    std::optional<std::string> Admit(std::string_view key, std::string_view text, Clock::time_point now = Clock::now());
    // Admit, then write what is let through to the system log.
    void Write(std::string_view key, std::string_view text);

    // Lines for keys whose period has passed with lines left out, so a
    // burst that stops still has its count written; the counts restart.
    // Counts of evicted keys come as one line of their own.
    std::vector<std::string> TakeLeftOver(Clock::time_point now = Clock::now());
    // TakeLeftOver, written to the system log (the server's timed check).
    void WriteLeftOver();
    // The keys held now.
    std::size_t Size();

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
        std::string Key;
        Clock::time_point Last;
        uint64_t LeftOut = 0;
        std::string Text;  // the last line left out
    };
    using Order = std::list<Entry>;

    // A new key's entry: a fresh one below the bound, else the least
    // recently used one, taken over (its count kept as an evicted one's).
    Entry& InsertLocked(std::string_view key, Clock::time_point now);

    const Clock::duration _period;
    const std::size_t _maxKeys;
    std::mutex _lock;
    // Most recently used first. The index's keys view the entries' own
    // keys, which stay where they are while the entry lives.
    Order _order;
    std::unordered_map<std::string_view, Order::iterator> _index;
    // Lines left out under keys evicted before their count was written.
    uint64_t _evictedLeftOut = 0;
    std::string _evictedText;
};

}  // namespace QelHttpd
