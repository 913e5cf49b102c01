/*
 * Queues a copy of each access-log record on its site's own queue and sends the queues in batches
 * of JSON lines. WriteSiteLog starts a flush when enough records wait or the interval has passed,
 * and FlushTick does the same for sites that have gone quiet. TryFlush hands the sending to the
 * thread pool, while RemoveSite and FlushAll drain on the calling thread. FlusherBusy is taken
 * before SendSiteLog runs and cleared when it returns, which keeps a second pool flush of the site
 * from starting. _lock guards only the site map, so no lock is held while sending.
 */
#include "httpd/core/AccessLogWriter.h"

#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "httpd/core/Utf8Reader.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace QelHttpd::Log {
namespace {

int64_t MonotonicNow() { return QelCommon::QelFuncs::NowTimeTicks(); }

// Escapes of the characters 0..126.
const std::array<std::string, 127>& EscapeTable()
{
    // Built once, on first use; C++ makes this initialisation thread-safe, and the table is only
    // read afterwards.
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
        // These replace entries the loop has filled in, so they must come after it. Quotes, markup
        // characters, the plus sign and the backquote are escaped too, though JSON requires it
        // only for the double quote.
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

// Appends one UTF-16 unit as an escape. The mask keeps it to four hex digits, so the six
// characters and the terminator fit the buffer.
void AppendUnit(std::string& out, unsigned unit)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", unit & 0xFFFF);
    out += buf;
}

// Local time with its offset from UTC. The sign is taken off before dividing, so an offset of
// -12600 seconds gives 3 hours and 30 minutes and is written "-03:30".
std::string DateText(int64_t utcMsec)
{
    const ::time_t secs = static_cast<::time_t>(utcMsec / 1000);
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

// Clears the busy flag when a flush ends, however it ends.
struct BusyRelease {
    std::atomic<int32_t>& flag;
    // The release store pairs with the acquiring exchange in TryFlush and FlushNow, so the next
    // flusher sees what this one did.
    ~BusyRelease() { flag.store(0, std::memory_order_release); }
};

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
    : _sender(std::move(sender)), _clock(clock ? clock : &MonotonicNow)
{
    _sites.reserve(31);
}

int64_t AccessLogWriter::Now() const { return _clock(); }

// Adding a name that is already present changes nothing, so the records waiting in its queue stay.
void AccessLogWriter::AddSite(std::string_view siteName)
{
    std::unique_lock lk(_lock);
    if (_sites.find(siteName) == _sites.end())
        _sites.emplace(std::string(siteName), std::make_shared<SiteLogCentext>(std::string(siteName), Now()));
}

void AccessLogWriter::RemoveSite(std::string_view siteName)
{
    SitePtr site;
    {
        std::unique_lock lk(_lock);
        auto it = _sites.find(siteName);
        if (it == _sites.end())
            return;
        // The pointer is moved out before the erase, so the site and its queue live on for the
        // flush, which runs after the lock is released and does not hold up other sites.
        site = std::move(it->second);
        _sites.erase(it);
    }
    FlushNow(site);
}

bool AccessLogWriter::HasSite(std::string_view siteName) const
{
    std::shared_lock lk(_lock);
    return _sites.find(siteName) != _sites.end();
}

void AccessLogWriter::WriteSysLog(std::string_view text) { _sender->WriteSystemLog(text); }

void AccessLogWriter::WriteSiteLog(const AccessLogInfo& record)
{
    SitePtr site;
    {
        std::shared_lock lk(_lock);
        auto it = _sites.find(std::string_view(record.SiteName));
        if (it == _sites.end())
            return;
        // The shared pointer keeps the site alive after the lock is released, even if RemoveSite
        // erases it meanwhile.
        site = it->second;
    }
    // When sending falls behind, new records are dropped here rather than letting the queue grow
    // without bound.
    if (site->Queue.Count() > kMaxQueued)
        return;
    site->Queue.Enqueue(std::make_unique<AccessLogInfo>(record));
    const int count = site->Queue.Count();
    // The count can be 0 by now, when a running flush has already taken the record; then there is
    // nothing to start.
    if (count > kFlushCount ||
        (count >= 1 && Now() - site->LastFlushTime.load(std::memory_order_relaxed) >= kFlushIntervalMs))
        TryFlush(site);
}

void AccessLogWriter::FlushTick()
{
    const int64_t now = Now();
    for (const SitePtr& site : SnapshotSites())
        if (site->Queue.Count() >= 1 && now - site->LastFlushTime.load(std::memory_order_relaxed) >= kFlushIntervalMs)
            TryFlush(site);
}

// Works on a snapshot, so sites may be added or removed while the flushes wait and send.
void AccessLogWriter::FlushAll()
{
    for (const SitePtr& site : SnapshotSites())
        FlushNow(site);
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

void AccessLogWriter::TryFlush(const SitePtr& site)
{
    int32_t idle = 0;
    // Whoever turns the flag from 0 to 1 owns the flush. A caller that finds it set leaves its
    // record to the running flush or to a later trigger.
    if (!site->FlusherBusy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return;
    // The task holds the site and the sender by shared pointer, since the site may be removed
    // before the pool runs it. SendSiteLog clears the flag on the pool thread.
    QelCommon::ThreadPool::Post([site, sender = _sender]() { SendSiteLog(*site, *sender); });
    site->LastFlushTime.store(Now(), std::memory_order_relaxed);
}

void AccessLogWriter::FlushNow(const SitePtr& site)
{
    // Wait for a running flush to end, then send the rest here. A flush
    // holds at most a queue's worth of sends; past the wait the queue is
    // drained anyway, its records are still taken once each.
    const int64_t deadline = QelCommon::QelFuncs::NowTimeTicks() + 5000;
    int32_t idle = 0;
    while (!site->FlusherBusy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        // A failed exchange stores the flag's current value, 1, in idle. Without this reset the
        // next try would compare 1 with 1 and succeed while the other flush still runs.
        idle = 0;
        if (QelCommon::QelFuncs::NowTimeTicks() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    site->LastFlushTime.store(Now(), std::memory_order_relaxed);
    SendSiteLog(*site, *_sender);
}

void AccessLogWriter::SendSiteLog(SiteLogCentext& site, QelCommon::QelMessageSender& sender)
{
    BusyRelease release{site.FlusherBusy};
    if (site.Queue.Count() == 0)
        return;
    std::vector<uint8_t> buffer(kBatchBuffer);
    std::size_t offset = 0;
    auto send = [&] {
        // The length is passed as 16 bits, so kBatchBuffer must not grow beyond what keeps every
        // batch at 65535 bytes or less.
        sender.WriteSiteLog(site.SiteName, std::span<const uint8_t>(buffer.data(), offset),
                            static_cast<uint16_t>(offset));
        offset = 0;
    };
    std::unique_ptr<AccessLogInfo> record;
    while (site.Queue.TryDequeue(record)) {
        if (!record)
            continue;
        const std::string line = BuildLine(*record);
        // A line that does not fit goes into the next batch.
        if (offset + line.size() >= kBatchBuffer)
            send();
        std::memcpy(buffer.data() + offset, line.data(), line.size());
        offset += line.size();
        // Sends early once the batch is nearly full, instead of waiting for a line that no longer
        // fits.
        if (offset > kSendAbove)
            send();
    }
    if (offset > 0)
        send();
}

std::string AccessLogWriter::JsonFormat(std::string_view text) { return JsonFormat(text, std::string::npos); }

// Escapes text for a JSON string and stops before the escape that would pass maxBytes, so none is
// cut in half. With a limit of 10, "ab<>" gives a, b and the six bytes for "<", 8 in all; the six
// for ">" would make 14 and are left out.
std::string AccessLogWriter::JsonFormat(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    if (text.empty())
        return out;
    out.reserve(text.size() < maxBytes ? text.size() + 16 : maxBytes);
    const auto& table = EscapeTable();
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = ReadUtf8Char(text, i);
        piece.clear();
        if (ch.Code < 127) {
            piece = table[ch.Code];
        } else if (ch.Code > 0xFFFF) {
            // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper
            // bits give D83D and lower ten bits DE00.
            const char32_t v = ch.Code - 0x10000;
            AppendUnit(piece, 0xD800 + (v >> 10));
            AppendUnit(piece, 0xDC00 + (v & 0x3FF));
        } else {
            AppendUnit(piece, ch.Code);
        }
        if (maxBytes != std::string::npos && out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        i += ch.Size;
    }
    return out;
}

// Builds one record's line with every member but the path first, because the path's limit depends
// on the length of the rest.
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

// Writes the line at offset and returns the new end, or the same offset when the line does not
// fit. At least one byte stays free: in a buffer of 100 at offset 60, a line of 39 bytes is
// written and one of 40 is refused.
int AccessLogWriter::ParseLog(const AccessLogInfo& record, std::span<uint8_t> buffer, int offset)
{
    const std::string line = BuildLine(record);
    if (offset < 0 || std::size_t(offset) + line.size() >= buffer.size())
        return offset;
    std::memcpy(buffer.data() + offset, line.data(), line.size());
    return offset + static_cast<int>(line.size());
}

}  // namespace QelHttpd::Log
