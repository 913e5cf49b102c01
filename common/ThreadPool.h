// The process-wide general thread pool. Workers start on demand; the first
// 32 stay for the life of the process, extra ones (up to the maximum) end
// after a minute without work. Every item runs through
// UnhandledException::Guard, so a throwing item reaches the program's
// handler and the worker goes on.
//
// TryQueue is for work the caller can do otherwise (accepted connections,
// readiness hand-offs, Kill(pids)): it refuses when the queue is full.
// Post is for continuations: it never refuses and never drops.
#pragma once

#include "common/Completion.h"

#include <cstddef>

namespace QelCommon {

class ThreadPool {
public:
    using Item = Completion<void()>;

    static constexpr std::size_t kMinThreads = 32;
    static constexpr std::size_t kDefaultMaxThreads = 512;
    static constexpr std::size_t kDefaultQueueLimit = 100000;

    // false (and the item is not taken) when the queue already holds the
    // limit's number of waiting items.
    static bool TryQueue(Item&& item);
    static void Post(Item item);

    // Items waiting for a worker, and workers alive.
    static std::size_t QueueLength();
    static std::size_t ThreadCount();

    // Both return the previous value. The thread maximum never goes below
    // kMinThreads.
    static std::size_t SetQueueLimit(std::size_t limit);
    static std::size_t SetMaxThreads(std::size_t maxThreads);
};

}  // namespace QelCommon
