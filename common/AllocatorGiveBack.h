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

private:
    // Freed memory that has not been given back yet.
    bool _pending = false;
};

}  // namespace QelCommon
