// Hands the allocator's free pages back to the system after a load, and
// only while the process is idle: malloc_trim locks each arena in turn
// while it walks it, which would stall the threads that serve.
#pragma once

namespace QelCommon {

class AllocatorGiveBack {
public:
    // One periodic pass. busy: work is in progress now; freed: memory was
    // let go since the last pass (connections, buffers or threads ended).
    // True when this pass gave memory back.
    bool Pass(bool busy, bool freed);

    // Caps the allocator's arenas at count (unless MALLOC_ARENA_MAX sets
    // them). By default every thread that ever ran gets an arena of its
    // own, and the free pages spread over them stay out of reach while a
    // few connections keep each arena busy; a handful of shared arenas
    // keeps freed memory together. Call before other threads start.
    static void LimitArenas(int count);

private:
    // Freed memory that has not been given back yet.
    bool _pending = false;
};

}  // namespace QelCommon
