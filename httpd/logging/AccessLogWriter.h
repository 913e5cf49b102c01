// The main server's log front-end: system-log texts, and access-log records
// queued per site and sent to the log daemon as batches of JSON lines, one
// datagram per batch (AccessLogFlusher sends them).
//
// A site's queue is flushed on a pool thread when it holds more than 60
// records, or when a record arrives or the control loop's 3-s tick comes
// at least 10,001 ms after the site's last flush. A batch the daemon did
// not take is kept ahead of the queue and tried again 100 ms after the last
// try, by the next record or the control loop's next pass. More than
// 5000 waiting records (queued or kept) is overload: a new record of the
// site is dropped and counted, but still starts a flush. Queued records
// are sent when a site is removed and before the server stops.
#pragma once

#include "common/QelMessageSender.h"
#include "httpd/logging/AccessLogFlusher.h"
#include "httpd/logging/AccessLogInfo.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QelHttpd::Log {

class AccessLogWriter {
public:
    // Monotonic milliseconds.
    using Clock = int64_t (*)();

    static constexpr int kMaxQueued = 5000;
    static constexpr std::size_t kBatchBuffer = 24576;
    static constexpr std::size_t kSendAbove = 15883;
    // Largest escaped sizes of the members that are cut to fit; the path
    // takes what is left of an empty batch buffer.
    static constexpr std::size_t kMaxShortMember = 256;  // UIP and VERB
    static constexpr std::size_t kMaxHost = 2048;
    static constexpr std::size_t kMaxQuery = AccessLogInfo::kMaxQueryChars * 12;

    // The process-wide writer and its sender to the log daemon.
    static AccessLogWriter& Shared();

    explicit AccessLogWriter(std::shared_ptr<QelCommon::QelMessageSender> sender, Clock clock = nullptr);
    ~AccessLogWriter();
    AccessLogWriter(const AccessLogWriter&) = delete;
    AccessLogWriter& operator=(const AccessLogWriter&) = delete;

    void AddSite(std::string_view siteName);
    // Unregisters the site and sends what it still has queued.
    void RemoveSite(std::string_view siteName);
    bool HasSite(std::string_view siteName) const;
    void WriteSiteLog(const AccessLogInfo& record);
    void WriteSysLog(std::string_view text);
    // The control loop's 3-s tick.
    void FlushTick();
    // Every pass of the control loop: sites holding a batch the daemon did
    // not take try it again when their retry is due.
    void RetryTick();
    // Sends every queued record now (before the server stops).
    void FlushAll();
    // Records of the site waiting in its queue, lines kept after a send
    // that did not go, and records dropped and not reported yet (0 for an
    // unknown site).
    int Queued(std::string_view siteName) const;
    int Unsent(std::string_view siteName) const;
    int64_t Dropped(std::string_view siteName) const;

    // ---- line format ----
    // Characters 0..126 through the escape table, every other character as
    // \uXXXX of its UTF-16 code units; an invalid UTF-8 byte as \uFFFD.
    static std::string JsonFormat(std::string_view text);
    // The same, stopping before the character whose escape would pass
    // maxBytes.
    static std::string JsonFormat(std::string_view text, std::size_t maxBytes);
    // The record's JSON line, always shorter than the batch buffer.
    static std::string BuildLine(const AccessLogInfo& record);
    // Appends the line at offset; the offset unchanged when it does not fit.
    static int ParseLog(const AccessLogInfo& record, std::span<uint8_t> buffer, int offset);

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using SitePtr = AccessLogFlusher::SitePtr;

    // The site, or an empty pointer; the reference stays valid until the
    // calling thread's next Find.
    const SitePtr& Find(std::string_view siteName) const;
    std::vector<SitePtr> SnapshotSites() const;

    std::shared_ptr<QelCommon::QelMessageSender> _sender;
    AccessLogFlusher _flusher;
    mutable std::shared_mutex _lock;
    std::unordered_map<std::string, SitePtr, NameHash, std::equal_to<>> _sites;
};

}  // namespace QelHttpd::Log
