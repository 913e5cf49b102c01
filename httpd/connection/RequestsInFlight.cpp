/*
 * Spreads the running request count over 64 counters, each on a cache line of its own; Begin and
 * End touch the calling thread's, and Count adds them all up.
 */
#include "httpd/connection/RequestsInFlight.h"

#include <array>
#include <atomic>

namespace QelHttpd {

namespace {

constexpr unsigned kLines = 64;

struct alignas(64) Line {
    std::atomic<int64_t> count{0};
};

std::array<Line, kLines> g_lines;
std::atomic<unsigned> g_nextLine{0};

std::atomic<int64_t>& OwnLine() noexcept
{
    // Threads take lines in turn on first use and keep them; the 65th gets index 0 and shares the
    // first thread's line.
    thread_local const unsigned index = g_nextLine.fetch_add(1, std::memory_order_relaxed) % kLines;
    return g_lines[index].count;
}

}  // namespace

void RequestsInFlight::Begin() noexcept { OwnLine().fetch_add(1); }

void RequestsInFlight::End() noexcept { OwnLine().fetch_sub(1); }

int64_t RequestsInFlight::Count() noexcept
{
    int64_t sum = 0;
    for (const Line& line : g_lines)
        sum += line.count.load();
    return sum;
}

}  // namespace QelHttpd
