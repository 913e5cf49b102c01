// Clocks. Elapsed time is measured on the monotonic clock; the wall-clock
// readings are for showing and storing times.
#include "common/Libc.h"
#include "common/QelFuncs.h"

#include <ctime>
#include <time.h>

namespace QelCommon::QelFuncs {

// Reads the clocks and converts between DateTime and plain counts of milliseconds or seconds.
// Sleep merely yields below 4 ms; longer waits go in 1 ms steps until the monotonic clock has
// moved far enough, so setting the wall clock does not disturb them. Monotonic ticks have no fixed
// starting date and serve for differences.
void Sleep(int msc)
{
    if (msc < 4) {
        Libc::Sched_Yield();
        return;
    }
    const long start = NowTimeTicks();
    while (NowTimeTicks() - start < msc)
        Libc::USleep(1000);
}

long NowTimeTicks() noexcept
{
    ::timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

long NowTimeMsecUtc() noexcept
{
    Timeval tv;
    Libc::GetTimeOfDay(tv);
    return tv.tv_sec * 1000L + tv.tv_usec / 1000L;
}

long NowTimeNum2() noexcept
{
    Timeval tv;
    Libc::GetTimeOfDay(tv);
    ::time_t secs = tv.tv_sec;
    ::tm local{};
    // Shifts the count to local time: at UTC+2 the offset adds 7200 s. If the conversion fails,
    // the result stays UTC.
    long offset = ::localtime_r(&secs, &local) ? local.tm_gmtoff : 0;
    return (tv.tv_sec + offset) * 1000L + tv.tv_usec / 1000L;
}

long NowTimeNum() noexcept { return NowTimeNum2() / 1000; }

DateTime Num2Date2(long num) noexcept { return DateTime(std::chrono::milliseconds(num)); }

long Date2Num2(DateTime dateTime) noexcept { return dateTime.time_since_epoch().count(); }

DateTime Num2Date(long num) noexcept { return Num2Date2(num * 1000); }

// Drops the milliseconds by truncating toward zero: 1999 gives 1 and -1500 gives -1.
long Date2Num(DateTime dateTime) noexcept { return Date2Num2(dateTime) / 1000; }

}  // namespace QelCommon::QelFuncs
