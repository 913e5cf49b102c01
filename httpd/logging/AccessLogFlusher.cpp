#include "httpd/logging/AccessLogFlusher.h"

#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "httpd/logging/AccessLogWriter.h"

#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

namespace QelHttpd::Log {
namespace {

// Clears the busy flag when a flush ends, however it ends.
struct BusyRelease {
    std::atomic<int32_t>& flag;
    ~BusyRelease() { flag.store(0, std::memory_order_release); }
};

}  // namespace

AccessLogFlusher::AccessLogFlusher(std::shared_ptr<QelCommon::QelMessageSender> sender, Clock clock)
    : _sender(std::move(sender)), _clock(clock)
{
}

std::string AccessLogFlusher::DropReport(std::string_view siteName, int64_t count)
{
    return "dropped " + std::to_string(count) + " access-log records for site " + std::string(siteName);
}

int AccessLogFlusher::Waiting(const SiteLogContext& site)
{
    return site.Queue.Count() + site.UnsentCount.load(std::memory_order_relaxed);
}

bool AccessLogFlusher::FlushDue(const SiteLogContext& site, int64_t now) const
{
    const int64_t since = now - site.LastFlushTime.load(std::memory_order_relaxed);
    // A daemon that did not take the last batch is tried again at this
    // pace, not at every record that arrives meanwhile.
    if (site.UnsentCount.load(std::memory_order_relaxed) > 0)
        return since >= kRetryMs;
    const int count = site.Queue.Count();
    return count > kFlushCount || (count >= 1 && since >= kFlushIntervalMs);
}

bool AccessLogFlusher::DropReportDue(const SiteLogContext& site, int64_t now) const
{
    if (site.Dropped.load(std::memory_order_relaxed) == 0)
        return false;
    const int64_t last = site.LastDropReport.load(std::memory_order_relaxed);
    return last == SiteLogContext::kNeverReported || now - last >= kDropReportIntervalMs;
}

void AccessLogFlusher::TryFlush(const SitePtr& site) const
{
    int32_t idle = 0;
    if (!site->FlusherBusy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return;
    site->LastFlushTime.store(Now(), std::memory_order_relaxed);
    // The flush holds its own copy of the sender: it may outlive the writer.
    QelCommon::ThreadPool::Post([flusher = *this, site]() { flusher.Flush(site); });
}

void AccessLogFlusher::Flush(const SitePtr& site) const
{
    {
        BusyRelease release{site->FlusherBusy};
        SendQueue(*site, site->Unsent, &site->UnsentCount);
        ReportDrops(*site, false);
    }
    // Records that came while this flush ran found it busy and started
    // nothing: the next flush starts here when they call for one.
    const int64_t now = Now();
    if (FlushDue(*site, now) || DropReportDue(*site, now))
        TryFlush(site);
}

void AccessLogFlusher::FlushNow(const SitePtr& site) const
{
    // Wait for a running flush to end, then send the rest here. A flush
    // holds at most a queue's worth of sends; past the wait the queue is
    // drained anyway, its records are still taken once each, but the
    // running flush keeps its unsent lines to itself and what this one
    // cannot send is lost.
    const int64_t deadline = QelCommon::QelFuncs::NowTimeTicks() + 5000;
    int32_t idle = 0;
    bool owner = true;
    while (!site->FlusherBusy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        idle = 0;
        if (QelCommon::QelFuncs::NowTimeTicks() >= deadline) {
            owner = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    site->LastFlushTime.store(Now(), std::memory_order_relaxed);
    if (owner) {
        BusyRelease release{site->FlusherBusy};
        SendQueue(*site, site->Unsent, &site->UnsentCount);
        ReportDrops(*site, true);
        return;
    }
    // The running flush keeps the busy flag, and its lines, to itself.
    std::deque<std::string> own;
    if (!SendQueue(*site, own, nullptr))
        site->Dropped.fetch_add(static_cast<int64_t>(own.size()), std::memory_order_relaxed);
    ReportDrops(*site, true);
}

void AccessLogFlusher::ReportDrops(SiteLogContext& site, bool force) const
{
    const int64_t now = Now();
    if (!force && !DropReportDue(site, now))
        return;
    const int64_t count = site.Dropped.exchange(0, std::memory_order_relaxed);
    if (count == 0)
        return;
    site.LastDropReport.store(now, std::memory_order_relaxed);
    // A report the daemon did not take is made again with the next one.
    if (!_sender->WriteSystemLogWaiting(DropReport(site.SiteName, count)))
        site.Dropped.fetch_add(count, std::memory_order_relaxed);
}

bool AccessLogFlusher::SendQueue(SiteLogContext& site, std::deque<std::string>& pending,
                                 std::atomic<int>* unsentCount) const
{
    const auto count = [&] {
        if (unsentCount)
            unsentCount->store(static_cast<int>(pending.size()), std::memory_order_relaxed);
    };
    std::size_t pendingBytes = 0;
    for (const std::string& line : pending)
        pendingBytes += line.size();
    std::vector<uint8_t> buffer;
    std::unique_ptr<AccessLogInfo> record;
    // Once the queue was found empty, records that come later wait for the
    // next flush.
    bool drained = false;
    for (;;) {
        // Enough lines for one batch: a batch goes once it passes the mark.
        while (!drained && pendingBytes <= AccessLogWriter::kSendAbove) {
            if (!site.Queue.TryDequeue(record)) {
                drained = true;
                break;
            }
            if (!record)
                continue;
            pending.push_back(AccessLogWriter::BuildLine(*record));
            pendingBytes += pending.back().size();
        }
        count();
        if (pending.empty())
            return true;
        if (buffer.empty())
            buffer.resize(AccessLogWriter::kBatchBuffer);
        // The leading lines that fit; a line that does not fit goes into the
        // next batch (every line fits an empty one).
        std::size_t offset = 0;
        std::size_t lines = 0;
        for (const std::string& line : pending) {
            if (offset + line.size() >= buffer.size())
                break;
            std::memcpy(buffer.data() + offset, line.data(), line.size());
            offset += line.size();
            ++lines;
            if (offset > AccessLogWriter::kSendAbove)
                break;
        }
        if (!_sender->WriteSiteLog(site.SiteName, std::span<const uint8_t>(buffer.data(), offset),
                                   static_cast<uint16_t>(offset)))
            return false;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(lines));
        pendingBytes -= offset;
    }
}

}  // namespace QelHttpd::Log
