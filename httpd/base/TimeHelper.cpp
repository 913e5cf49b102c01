/*
 * Samples the wall and monotonic clocks together; Update publishes the sample through separate
 * atomics, and Now converts the cached value without a system call.
 */
#include "httpd/base/TimeHelper.h"

#include <ctime>

namespace QelHttpd {

TimeHelper::Reading TimeHelper::Read() noexcept
{
    ::timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ::tm local{};
    const ::time_t secs = ts.tv_sec;
    // If the conversion fails, the offset is 0 and local time equals UTC.
    const long offset = ::localtime_r(&secs, &local) ? local.tm_gmtoff : 0;
    Reading r{};
    // Offset 3600 with 10 s and 5999999 ns gives 3610005; the sub-millisecond rest is dropped.
    r.local = (int64_t(ts.tv_sec) + offset) * 1000 + ts.tv_nsec / 1000000;
    r.mono = QelCommon::QelFuncs::NowTimeTicks();
    r.offset = static_cast<int32_t>(offset);
    return r;
}

void TimeHelper::Update() noexcept
{
    const Reading r = Read();
    s_utcOffsetSec.store(r.offset, std::memory_order_relaxed);
    s_nowMsec.store(r.local, std::memory_order_relaxed);
    s_monoMsec.store(r.mono, std::memory_order_relaxed);
}

QelCommon::QelFuncs::DateTime TimeHelper::Now() noexcept
{
    return QelCommon::QelFuncs::Num2Date2(static_cast<long>(NowMsec()));
}

}  // namespace QelHttpd
