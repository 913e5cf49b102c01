#include "httpd/logging/AccessLogWriter.h"

#include "common/QelFuncs.h"
#include "httpd/base/Utf8Reader.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace QelHttpd::Log {
namespace {

int64_t MonotonicNow() { return QelCommon::QelFuncs::NowTimeTicks(); }

// Escapes of the characters 0..126.
const std::array<std::string, 127>& EscapeTable()
{
    static const std::array<std::string, 127> table = [] {
        std::array<std::string, 127> t;
        for (int c = 0; c < 127; ++c) {
            char buf[8];
            if (c < 32) {
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                t[c] = buf;
            } else {
                t[c] = std::string(1, static_cast<char>(c));
            }
        }
        t['\b'] = "\\b";
        t['\t'] = "\\t";
        t['\n'] = "\\n";
        t['\f'] = "\\f";
        t['\r'] = "\\r";
        t['"'] = "\\u0022";
        t['&'] = "\\u0026";
        t['\''] = "\\u0027";
        t['+'] = "\\u002B";
        t['<'] = "\\u003C";
        t['>'] = "\\u003E";
        t['\\'] = "\\\\";
        t['`'] = "\\u0060";
        return t;
    }();
    return table;
}

// "\\uXXXX" of a UTF-16 code unit into at (6 bytes); its length.
std::size_t UnitText(char* at, unsigned unit)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    at[0] = '\\';
    at[1] = 'u';
    for (int k = 0; k < 4; ++k)
        at[2 + k] = kHex[(unit >> (12 - 4 * k)) & 0xF];
    return 6;
}

std::string FormatDate(::time_t secs)
{
    ::tm tm{};
    if (!::localtime_r(&secs, &tm))
        ::gmtime_r(&secs, &tm);
    const long off = tm.tm_gmtoff;
    const long absOff = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%03d/%02d/%02d %02d:%02d:%02d %c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', absOff / 3600,
                  absOff % 3600 / 60);
    return buf;
}

// The date of a record, formatted once per second and thread: a flush
// writes many records of the same second.
const std::string& DateText(int64_t utcMsec)
{
    thread_local ::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    const ::time_t secs = static_cast<::time_t>(utcMsec / 1000);
    if (secs != cachedSecond) {
        cachedText = FormatDate(secs);
        cachedSecond = secs;
    }
    return cachedText;
}

// Bumped by every change of any writer's site map: a thread's remembered
// lookup is valid while the number it saw is current.
std::atomic<uint64_t> g_sitesGeneration{1};

}  // namespace

AccessLogWriter& AccessLogWriter::Shared()
{
    // Pool and loop threads outlive main and may still log a request while
    // statics are destroyed: the process-wide writer is never destroyed.
    static AccessLogWriter* const writer =
        std::make_unique<AccessLogWriter>(std::make_shared<QelCommon::QelMessageSender>()).release();
    return *writer;
}

AccessLogWriter::AccessLogWriter(std::shared_ptr<QelCommon::QelMessageSender> sender, Clock clock)
    : _sender(sender), _flusher(std::move(sender), clock ? clock : &MonotonicNow)
{
    _sites.reserve(31);
    g_sitesGeneration.fetch_add(1, std::memory_order_release);
}

AccessLogWriter::~AccessLogWriter() { g_sitesGeneration.fetch_add(1, std::memory_order_release); }

void AccessLogWriter::AddSite(std::string_view siteName)
{
    std::unique_lock lk(_lock);
    if (_sites.find(siteName) == _sites.end()) {
        _sites.emplace(std::string(siteName),
                       std::make_shared<SiteLogContext>(std::string(siteName), _flusher.Now()));
        g_sitesGeneration.fetch_add(1, std::memory_order_release);
    }
}

void AccessLogWriter::RemoveSite(std::string_view siteName)
{
    SitePtr site;
    {
        std::unique_lock lk(_lock);
        auto it = _sites.find(siteName);
        if (it == _sites.end())
            return;
        site = std::move(it->second);
        _sites.erase(it);
        g_sitesGeneration.fetch_add(1, std::memory_order_release);
    }
    _flusher.FlushNow(site);
}

bool AccessLogWriter::HasSite(std::string_view siteName) const
{
    std::shared_lock lk(_lock);
    return _sites.find(siteName) != _sites.end();
}

void AccessLogWriter::WriteSysLog(std::string_view text) { _sender->WriteSystemLog(text); }

const AccessLogWriter::SitePtr& AccessLogWriter::Find(std::string_view siteName) const
{
    // Each thread remembers the site it found last, so that a run of
    // records of one site touches nothing that all request threads share
    // (neither the map's lock nor the site's reference count). A site
    // that writes no log is remembered too: its requests come as often.
    struct Remembered {
        const AccessLogWriter* writer = nullptr;
        uint64_t generation = 0;
        SitePtr site;
        std::string missing;
    };
    thread_local Remembered last;
    static const SitePtr none;
    const uint64_t generation = g_sitesGeneration.load(std::memory_order_acquire);
    if (last.writer == this && last.generation == generation) {
        if (last.site ? last.site->SiteName == siteName : last.missing == siteName)
            return last.site;
    }
    std::shared_lock lk(_lock);
    auto it = _sites.find(siteName);
    last.writer = this;
    last.generation = generation;
    if (it == _sites.end()) {
        last.site.reset();
        last.missing.assign(siteName);
        return none;
    }
    last.site = it->second;
    return last.site;
}

int AccessLogWriter::Queued(std::string_view siteName) const
{
    const SitePtr site = Find(siteName);
    return site ? site->Queue.Count() : 0;
}

int AccessLogWriter::Unsent(std::string_view siteName) const
{
    const SitePtr site = Find(siteName);
    return site ? site->UnsentCount.load(std::memory_order_relaxed) : 0;
}

int64_t AccessLogWriter::Dropped(std::string_view siteName) const
{
    const SitePtr site = Find(siteName);
    return site ? site->Dropped.load(std::memory_order_relaxed) : 0;
}

void AccessLogWriter::WriteSiteLog(const AccessLogInfo& record)
{
    // Valid until this thread's next lookup.
    const SitePtr& site = Find(record.SiteName);
    if (!site)
        return;
    // A full queue drops the record but still starts a flush: nothing else
    // may come to start one.
    if (AccessLogFlusher::Waiting(*site) > kMaxQueued ||
        !site->Queue.Enqueue(std::make_unique<AccessLogInfo>(record)))
        site->Dropped.fetch_add(1, std::memory_order_relaxed);
    if (_flusher.FlushDue(*site, _flusher.Now()))
        _flusher.TryFlush(site);
}

void AccessLogWriter::FlushTick()
{
    const int64_t now = _flusher.Now();
    for (const SitePtr& site : SnapshotSites())
        if (_flusher.FlushDue(*site, now) || _flusher.DropReportDue(*site, now))
            _flusher.TryFlush(site);
}

void AccessLogWriter::RetryTick()
{
    const int64_t now = _flusher.Now();
    std::shared_lock lk(_lock);
    for (const auto& [name, site] : _sites)
        if (site->UnsentCount.load(std::memory_order_relaxed) > 0 && _flusher.FlushDue(*site, now))
            _flusher.TryFlush(site);
}

void AccessLogWriter::FlushAll()
{
    for (const SitePtr& site : SnapshotSites())
        _flusher.FlushNow(site);
}

std::vector<AccessLogWriter::SitePtr> AccessLogWriter::SnapshotSites() const
{
    std::shared_lock lk(_lock);
    std::vector<SitePtr> sites;
    sites.reserve(_sites.size());
    for (const auto& [name, site] : _sites)
        sites.push_back(site);
    return sites;
}

std::string AccessLogWriter::JsonFormat(std::string_view text) { return JsonFormat(text, std::string::npos); }

std::string AccessLogWriter::JsonFormat(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    if (text.empty())
        return out;
    out.reserve(text.size() < maxBytes ? text.size() + 16 : maxBytes);
    const auto& table = EscapeTable();
    char units[16];
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = ReadUtf8Char(text, i);
        std::string_view piece;
        if (ch.Code < 127) {
            piece = table[ch.Code];
        } else if (ch.Code > 0xFFFF) {
            const char32_t v = ch.Code - 0x10000;
            piece = std::string_view(units, UnitText(units, 0xD800 + (v >> 10)) +
                                                UnitText(units + 6, 0xDC00 + (v & 0x3FF)));
        } else {
            piece = std::string_view(units, UnitText(units, ch.Code));
        }
        if (maxBytes != std::string::npos && out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        i += ch.Size;
    }
    return out;
}

std::string AccessLogWriter::BuildLine(const AccessLogInfo& r)
{
    std::string path = r.Path;
    if (r.MappedPath.size() != r.Path.size())
        path.append(" @TO ").append(r.MappedPath);

    // The date is the server's own text: written as it is ("+08:00").
    std::string head = "{\"DATE\":\"" + DateText(r.StartUtcMsec);
    head += "\", \"UIP\":\"" + JsonFormat(r.ClientIp, kMaxShortMember);
    head += "\", \"HOST\":\"" + JsonFormat(r.Host, kMaxHost);
    head += "\", \"VERB\":\"" + JsonFormat(r.Method, kMaxShortMember);
    head += "\", \"PATH\":\"";
    std::string tail = "\", \"QUERY\":\"" + JsonFormat(r.Query, kMaxQuery);
    tail += "\", \"STATUS\":" + std::to_string(r.Status);
    tail += ", \"TIME\":" + std::to_string(r.ElapsedMs);
    tail += "}\n";
    // The path takes the room left so that the line fits an empty buffer.
    const std::size_t room = kBatchBuffer - 1 - head.size() - tail.size();
    return head + JsonFormat(path, room) + tail;
}

int AccessLogWriter::ParseLog(const AccessLogInfo& record, std::span<uint8_t> buffer, int offset)
{
    const std::string line = BuildLine(record);
    if (offset < 0 || std::size_t(offset) + line.size() >= buffer.size())
        return offset;
    std::memcpy(buffer.data() + offset, line.data(), line.size());
    return offset + static_cast<int>(line.size());
}

}  // namespace QelHttpd::Log
