// The sending half of the access log: a site's queued records go to the
// log daemon in batches of JSON lines on a pool thread, one flush per site
// at a time. A flush that ends with the next one due starts it itself, so
// a busy site is drained without pause.
//
// A batch the daemon does not take (it is gone, or busy past the send
// time-out) is kept: its lines stay, in order, ahead of the site's queue
// and count against the queue's bound; the flush ends, and the next one,
// due kRetryMs later, sends them first. A daemon that is restarted thus
// gets every record it had not received.
//
// Records that cannot be kept (beyond the queue's bound) are counted per
// site and reported in the system log at most once a minute, and whenever
// the site is flushed for good: "dropped N access-log records for site S".
#pragma once

#include "common/MpmcRing.h"
#include "common/QelMessageSender.h"
#include "httpd/logging/AccessLogInfo.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace QelHttpd::Log {

// The records of one site waiting to be sent: a lock-free ring, so that
// request threads never wait on each other or on the flush. It is larger
// than the 5000-record bound, which request threads racing each other may
// pass by one each. A record is counted before it is stored, so the count
// never reads below what the ring holds.
class SiteLogQueue {
public:
    static constexpr std::size_t kCells = 8192;

    SiteLogQueue() : ring_(kCells) {}
    // False (the record dropped) when the ring is full.
    bool Enqueue(std::unique_ptr<AccessLogInfo> record)
    {
        count_.fetch_add(1, std::memory_order_relaxed);
        if (ring_.TryPush(record))
            return true;
        count_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    bool TryDequeue(std::unique_ptr<AccessLogInfo>& record)
    {
        if (!ring_.TryPop(record))
            return false;
        count_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    int Count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    QelCommon::MpmcRing<std::unique_ptr<AccessLogInfo>> ring_;
    std::atomic<int> count_{0};
};

struct SiteLogContext {
    static constexpr int64_t kNeverReported = INT64_MIN;

    explicit SiteLogContext(std::string name, int64_t now) : SiteName(std::move(name)), LastFlushTime(now) {}
    SiteLogQueue Queue;
    const std::string SiteName;
    std::atomic<int32_t> FlusherBusy{0};
    std::atomic<int64_t> LastFlushTime;
    // Lines taken from the queue whose batch the daemon has not taken yet,
    // oldest first: they go out before the queue. Only the flush holding
    // FlusherBusy touches them; their number is read by request threads.
    std::deque<std::string> Unsent;
    std::atomic<int> UnsentCount{0};
    // Records dropped since the last report, and when that report went out.
    std::atomic<int64_t> Dropped{0};
    std::atomic<int64_t> LastDropReport{kNeverReported};
};

class AccessLogFlusher {
public:
    // Monotonic milliseconds.
    using Clock = int64_t (*)();
    using SitePtr = std::shared_ptr<SiteLogContext>;

    static constexpr int kFlushCount = 60;
    static constexpr int64_t kFlushIntervalMs = 10001;
    static constexpr int64_t kDropReportIntervalMs = 60000;
    // A site holding lines the daemon did not take is flushed again this
    // long after its last flush began.
    static constexpr int64_t kRetryMs = 100;

    AccessLogFlusher(std::shared_ptr<QelCommon::QelMessageSender> sender, Clock clock);

    int64_t Now() const { return _clock(); }
    // Records waiting, in the queue and unsent, for the queue's bound.
    static int Waiting(const SiteLogContext& site);
    // With unsent lines: kRetryMs has passed since the last flush began.
    // Else more than 60 records wait, or any and the interval has passed.
    bool FlushDue(const SiteLogContext& site, int64_t now) const;
    // Drops wait to be reported and a minute has passed since the last report.
    bool DropReportDue(const SiteLogContext& site, int64_t now) const;
    // Starts a flush on a pool thread unless one runs.
    void TryFlush(const SitePtr& site) const;
    // Flushes on this thread once a running flush has ended (waiting at
    // most 5 s), and reports every drop.
    void FlushNow(const SitePtr& site) const;

    static std::string DropReport(std::string_view siteName, int64_t count);

private:
    void Flush(const SitePtr& site) const;
    // Sends the pending lines, then the queue, in batches, until both are
    // empty (true) or a batch is not taken (false): that batch's lines and
    // those after them stay in pending, in order. unsentCount, when given,
    // follows pending's size.
    bool SendQueue(SiteLogContext& site, std::deque<std::string>& pending, std::atomic<int>* unsentCount) const;
    void ReportDrops(SiteLogContext& site, bool force) const;

    std::shared_ptr<QelCommon::QelMessageSender> _sender;
    Clock _clock;
};

}  // namespace QelHttpd::Log
