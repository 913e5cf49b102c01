/*
 * Limits how often a repeated system-log line is written: the first line of a key goes out at
 * once, and lines that follow within the period are only counted. The count leaves either with the
 * next admitted line of that key or, when the burst has stopped, through the timed left-over
 * check. A list in order of use and an index into it share one lock, and must change together. The
 * lines are written to the system log after that lock is released.
 */
#include "httpd/logging/ThrottledSysLog.h"

#include "httpd/logging/Log.h"

#include <iterator>

namespace QelHttpd {

namespace {

// A site and what a line of it is about, neither taken for the other.
std::string SiteKey(std::string_view site, std::string_view subject)
{
    // The separator keeps pairs apart that would otherwise join to the same text: "a" with "bc"
    // and "ab" with "c" give different keys.
    std::string key(site);
    key += '\n';
    key += subject;
    return key;
}

}  // namespace

ThrottledSysLog::ThrottledSysLog(Clock::duration period, std::size_t maxKeys)
    : _period(period), _maxKeys(maxKeys > 0 ? maxKeys : 1)
{
}

ThrottledSysLog::Entry& ThrottledSysLog::InsertLocked(std::string_view key, Clock::time_point now)
{
    if (_index.size() < _maxKeys) {
        _order.push_front(Entry{std::string(key), now, 0, {}});
    } else {
        const auto oldest = std::prev(_order.end());
        // The index must let go of the key before the assign below, since its string_view looks
        // into this very string.
        _index.erase(oldest->Key);
        if (oldest->LeftOut > 0) {
            _evictedLeftOut += oldest->LeftOut;
            // Only the last evicted text is kept, while the counts add up, so the shared line
            // shows one sample for every evicted kind.
            _evictedText.swap(oldest->Text);
        }
        // The node and its strings are reused: no allocation once the
        // table is full and keys are no longer than before.
        oldest->Key.assign(key);
        oldest->Last = now;
        oldest->LeftOut = 0;
        oldest->Text.clear();
        _order.splice(_order.begin(), _order, oldest);
    }
    // The view must be taken from the entry's own string; one of the caller's key would dangle
    // after the call.
    _index.emplace(_order.front().Key, _order.begin());
    return _order.front();
}

std::optional<std::string> ThrottledSysLog::Admit(std::string_view key, std::string_view text, Clock::time_point now)
{
    uint64_t leftOut = 0;
    {
        std::lock_guard lock(_lock);
        const auto found = _index.find(key);
        if (found == _index.end()) {
            InsertLocked(key, now);
            return std::string(text);
        }
        const auto it = found->second;
        // Splicing moves the node without copying it, so the iterator held in the index stays
        // valid.
        _order.splice(_order.begin(), _order, it);
        Entry& entry = *it;
        // With a period of 1 s, lines at 0, 0.3, 0.6 and 1.2 s give: written, held, held, written
        // with "2 more". Held lines don't move Last, so a steady flood still gets a line through
        // each period.
        if (now - entry.Last < _period) {
            ++entry.LeftOut;
            entry.Text.assign(text);
            return std::nullopt;
        }
        leftOut = entry.LeftOut;
        entry.Last = now;
        entry.LeftOut = 0;
        entry.Text.clear();
    }
    std::string line(text);
    if (leftOut > 0)
        line += " (" + std::to_string(leftOut) + " more like it left out since the last line)";
    return line;
}

void ThrottledSysLog::Write(std::string_view key, std::string_view text)
{
    if (auto line = Admit(key, text))
        Log::WriteSysLog(*line);
}

std::vector<std::string> ThrottledSysLog::TakeLeftOver(Clock::time_point now)
{
    std::vector<std::string> lines;
    std::lock_guard lock(_lock);
    for (Entry& entry : _order) {
        if (entry.LeftOut == 0 || now - entry.Last < _period)
            continue;
        lines.push_back(entry.Text + " (" + std::to_string(entry.LeftOut) +
                        " like it left out since the last line)");
        // The left-over line counts as a written one, so the key's next line is held back until a
        // full period from now.
        entry.Last = now;
        entry.LeftOut = 0;
        entry.Text.clear();
    }
    if (_evictedLeftOut > 0) {
        lines.push_back(_evictedText + " (" + std::to_string(_evictedLeftOut) +
                        " like it or of other kinds left out, their kinds no longer tracked)");
        _evictedLeftOut = 0;
        _evictedText.clear();
    }
    return lines;
}

void ThrottledSysLog::WriteLeftOver()
{
    for (const std::string& line : TakeLeftOver())
        Log::WriteSysLog(line);
}

std::size_t ThrottledSysLog::Size()
{
    std::lock_guard lock(_lock);
    return _index.size();
}

ThrottledSysLog& ThrottledSysLog::ConnectFailures()
{
    static ThrottledSysLog throttle;
    return throttle;
}

void ThrottledSysLog::ConnectFailed(std::string_view site, std::string_view target, std::string_view error)
{
    ConnectFailures().Write(SiteKey(site, target), "*** Upstream connect failed: site '" + std::string(site) +
                                                       "', target " + std::string(target) + ": " + std::string(error));
}

ThrottledSysLog& ThrottledSysLog::FileFailures()
{
    static ThrottledSysLog throttle;
    return throttle;
}

void ThrottledSysLog::FileFailed(std::string_view site, std::string_view file, std::string_view what)
{
    FileFailures().Write(SiteKey(site, file), "*** File cannot be served: site '" + std::string(site) + "', file " +
                                                  std::string(file) + ": " + std::string(what));
}

}  // namespace QelHttpd
