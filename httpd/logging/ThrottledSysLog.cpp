#include "httpd/logging/ThrottledSysLog.h"

#include "httpd/logging/Log.h"

namespace QelHttpd {

namespace {

// A site and what a line of it is about, neither taken for the other.
std::string SiteKey(std::string_view site, std::string_view subject)
{
    std::string key(site);
    key += '\n';
    key += subject;
    return key;
}

}  // namespace

std::optional<std::string> ThrottledSysLog::Admit(std::string_view key, std::string_view text, Clock::time_point now)
{
    uint64_t leftOut = 0;
    {
        std::lock_guard lock(_lock);
        auto it = _entries.find(std::string(key));
        if (it == _entries.end()) {
            if (_entries.size() >= kMaxKeys)
                Prune(now);
            _entries.emplace(std::string(key), Entry{now, 0, {}});
            return std::string(text);
        }
        Entry& entry = it->second;
        if (now - entry.Last < _period) {
            ++entry.LeftOut;
            entry.Text.assign(text);
            return std::nullopt;
        }
        leftOut = entry.LeftOut;
        entry = Entry{now, 0, {}};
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
    for (auto& [key, entry] : _entries) {
        if (entry.LeftOut == 0 || now - entry.Last < _period)
            continue;
        lines.push_back(entry.Text + " (" + std::to_string(entry.LeftOut) +
                        " like it left out since the last line)");
        entry = Entry{now, 0, {}};
    }
    return lines;
}

void ThrottledSysLog::WriteLeftOver()
{
    for (const std::string& line : TakeLeftOver())
        Log::WriteSysLog(line);
}

void ThrottledSysLog::Prune(Clock::time_point now)
{
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (now - it->second.Last >= _period && it->second.LeftOut == 0)
            it = _entries.erase(it);
        else
            ++it;
    }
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
