/*
 * Claims ids from one atomic counter without a lock, so callers on several threads each take their
 * own step through the range.
 */
#include "httpd/fastcgi/FastCgiRequestId.h"

#include <atomic>

namespace QelHttpd::FastCgi {

namespace {
std::atomic<uint16_t> g_last{0};
}

uint16_t RequestIds::Next() noexcept
{
    uint16_t last = g_last.load(std::memory_order_relaxed);
    uint16_t next;
    do {
        // After 65525 comes 1; a failed exchange reloads last, so next is worked out afresh.
        next = last >= kLast ? 1 : static_cast<uint16_t>(last + 1);
    } while (!g_last.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

void RequestIds::Restart(uint16_t last) noexcept { g_last.store(last, std::memory_order_relaxed); }

}  // namespace QelHttpd::FastCgi
