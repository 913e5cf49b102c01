// WorkThreadPool: the network engine's own elastic thread pool. Read
// completions run on it, and readiness hand-offs the general pool refuses.
// It grows quickly up to a middle size and slowly beyond, refuses work
// when the queue is far too long at its maximum size, runs an item inline
// when the caller is one of its own threads, and shrinks back when idle.
#pragma once

#include "common/Completion.h"
#include "common/OverflowQueue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore.h>
#include <stdexcept>
#include <string>

namespace QelNetEngine {

// The pool is at its maximum size and its queue is full.
class ThreadPollFullException : public std::runtime_error {
public:
    ThreadPollFullException() : std::runtime_error("QelNetEngine.WorkThreadPool: Worker thread is full.") {}
    explicit ThreadPollFullException(const std::string& message) : std::runtime_error(message) {}
};

class WorkThreadPool {
public:
    using Item = QelCommon::Completion<void()>;

    struct Sizes {
        int Minimum = 0;
        int Middle = 0;
        int Maximum = 0;
    };
    static Sizes ComputeSizes(int processors) noexcept;

    // One pool: the process-wide one below, or a separate one (tests).
    class Pool : public std::enable_shared_from_this<Pool> {
    public:
        // Starts the pool's first thread.
        static std::shared_ptr<Pool> Create(Sizes sizes);

        // Runs item on a pool thread, or at once when the caller is one.
        // Throws ThreadPollFullException when full, std::runtime_error after
        // Shutdown; the item then stays with the caller, unrun.
        void QueueUserWorkItem(Item&& item);
        bool IsPoolThread() const noexcept;
        // New work is refused; threads leave at their next wake-up.
        void Shutdown() noexcept;

        const Sizes& GetSizes() const noexcept { return sizes_; }
        int ThreadCount() const noexcept { return threads_.load(); }
        int IdleWaiters() const noexcept { return idle_.load(); }
        size_t QueueLength() const noexcept { return queue_.Size(); }

        Pool(Sizes sizes, bool withSemaphore);  // use Create
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;

    private:
        void CreateWorkThread();
        void ReleaseSemaphore();
        void WorkLoop();

        const Sizes sizes_;
        QelCommon::OverflowQueue<Item> queue_;
        std::atomic<int> threads_{0};
        std::atomic<int> idle_{0};
        std::atomic<int64_t> lastStart_;
        std::atomic<int64_t> lastDone_;
        std::atomic<int> creating_{0};
        std::unique_ptr<sem_t> sem_;  // null when sem_init failed
        std::atomic<bool> shutdown_{false};
    };

    // ---- the process-wide pool, sized from the processor count ----
    static void QueueUserWorkItem(Item&& item);
    static bool IsPoolThread() noexcept;
    static void Shutdown() noexcept;
    static Pool& Instance();
};

}  // namespace QelNetEngine
