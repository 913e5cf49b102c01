/*
 * Stamps a request's access-log record with its start on two clocks, works out its duration and
 * passes it to the writer once per use. The wall clock gives the printed date and the monotonic
 * one the duration, so setting the system time cannot distort it. Recycle fills a per-thread list
 * that New empties, so reuse needs no lock.
 */
#include "httpd/logging/AccessLogInfo.h"

#include "httpd/base/Utf8Reader.h"
#include "httpd/logging/AccessLogWriter.h"

#include <ctime>
#include <limits>
#include <vector>

namespace QelHttpd::Log {

AccessLogInfo::AccessLogInfo()
{
    ::timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    StartUtcMsec = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    StartMonoMsec = QelCommon::QelFuncs::NowTimeTicks();
}

namespace {

// Records this thread is done with, their strings' memory kept.
constexpr std::size_t kMaxSpareRecords = 64;

std::vector<std::unique_ptr<AccessLogInfo>>& SpareRecords()
{
    thread_local std::vector<std::unique_ptr<AccessLogInfo>> spare;
    return spare;
}

}  // namespace

std::unique_ptr<AccessLogInfo> AccessLogInfo::New()
{
    auto& spare = SpareRecords();
    if (spare.empty())
        return std::make_unique<AccessLogInfo>();
    std::unique_ptr<AccessLogInfo> record = std::move(spare.back());
    spare.pop_back();
    for (std::string* text : {&record->SiteName, &record->ClientIp, &record->Host, &record->Method, &record->Path,
                              &record->MappedPath, &record->Query})
        text->clear();
    // Supplies the field defaults and fresh start times. A field added to the struct must be reset
    // here or in the loop above, or a reused record carries over the previous request's value.
    const AccessLogInfo now;
    record->Status = now.Status;
    record->ElapsedMs = now.ElapsedMs;
    record->OutputDone = now.OutputDone;
    record->StartUtcMsec = now.StartUtcMsec;
    record->StartMonoMsec = now.StartMonoMsec;
    return record;
}

void AccessLogInfo::Recycle(std::unique_ptr<AccessLogInfo> record) noexcept
{
    if (!record)
        return;
    auto& spare = SpareRecords();
    if (spare.size() >= kMaxSpareRecords)
        return;
    // Growing the list can throw, which would end the process in a noexcept function; the record
    // is freed instead.
    try {
        spare.push_back(std::move(record));
    } catch (...) {
    }
}

QelCommon::QelFuncs::DateTime AccessLogInfo::StartTime() const
{
    const ::time_t secs = static_cast<::time_t>(StartUtcMsec / 1000);
    ::tm local{};
    // Seconds east of UTC at that instant: +08:00 gives 28800, so 28800000 ms are added below.
    const long offset = ::localtime_r(&secs, &local) ? local.tm_gmtoff : 0;
    return QelCommon::QelFuncs::Num2Date2(static_cast<long>(StartUtcMsec + int64_t(offset) * 1000));
}

void AccessLogInfo::SetEndTime() { SetEndTime(QelCommon::QelFuncs::NowTimeTicks()); }

void AccessLogInfo::SetEndTime(int64_t nowMonoMsec)
{
    int64_t elapsed = nowMonoMsec - StartMonoMsec;
    if (elapsed < 0)
        elapsed = 0;
    ElapsedMs = elapsed > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                             : static_cast<int32_t>(elapsed);
}

void AccessLogInfo::Output() { Output(AccessLogWriter::Shared()); }

void AccessLogInfo::Output(AccessLogWriter& writer)
{
    if (SiteName.empty() || OutputDone)
        return;
    OutputDone = true;
    // Size counts bytes: 600 two-byte characters enter with 1200 bytes, yet CutChars keeps them
    // all.
    if (Query.size() > kMaxQueryChars)
        Query = CutChars(Query, kMaxQueryChars);
    // Zero means not measured yet; a duration set earlier is kept.
    if (ElapsedMs == 0)
        SetEndTime();
    writer.WriteSiteLog(*this);
}

std::string AccessLogInfo::CutChars(const std::string& text, std::size_t maxChars)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < maxChars && pos < text.size(); ++n)
        pos += ReadUtf8Char(text, pos).Size;
    return text.substr(0, pos);
}

}  // namespace QelHttpd::Log
