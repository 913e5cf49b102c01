// The callback workers: one permanent worker, plus extra workers started
// while callbacks pile up. A whole queue is taken in one lock hold; the
// semaphore is posted at most once per idle period.
#include "engine/EngineClock.h"
#include "engine/EventPump.h"
#include "engine/Immortal.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace QelEpollEngine {
namespace {

// Posters append tasks to one list under a mutex, and a worker swaps that whole list into its own
// batch and runs it with the mutex released, so a callback may itself post. A worker sleeps on the
// semaphore only after finding the list empty. The first post starts the permanent worker, which
// alone decides, between tasks, whether to start an extra one. Extra workers run the same
// take-and-run cycle but end after an idle spell.
constexpr int kSpawnBacklog = 32;
constexpr int64_t kSpawnSpacingMsec = 1500;
constexpr int64_t kExtraIdleMsec = 5000;

using TaskList = std::vector<std::unique_ptr<Qel_Event_Pump_TaskBase>>;

class Qel_EventPump_Queue {
public:
    Qel_EventPump_Queue() { sem_init(&semaphore_, 0, 0); }

    void Post(std::unique_ptr<Qel_Event_Pump_TaskBase> task)
    {
        std::lock_guard lock(mutex_);
        SetUpLocked();
        if (!task)
            return;
        tasks_.push_back(std::move(task));
        count_.fetch_add(1, std::memory_order_relaxed);
        int value = 0;
        // Posters hold the mutex here, so the value never passes 1. A value of 1 already promises
        // a wake-up that will find this task too. The push comes first, so a woken worker cannot
        // miss it.
        if (sem_getvalue(&semaphore_, &value) == 0 && value < 1)
            sem_post(&semaphore_);
    }

private:
    void SetUpLocked() noexcept
    {
        if (permanentStarted_)
            return;
        if (!configured_) {
            const unsigned hardware = std::thread::hardware_concurrency();
            // With an unknown processor count the limit is -1, which zero running extras already
            // reach, so none is ever started.
            maxExtra_ = hardware == 0 ? -1 : static_cast<int>(hardware);
            lastExtraStart_ = MonotonicMsec();
            configured_ = true;
        }
        // A failed start is tried again by the next post.
        permanentStarted_ = StartDetached(&PermanentEntry);
    }

    static bool StartDetached(void* (*entry)(void*)) noexcept
    {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, entry, nullptr);
        pthread_attr_destroy(&attr);
        return rc == 0;
    }

    static void* PermanentEntry(void*) noexcept;
    static void* ExtraEntry(void*) noexcept;

    void TakeAll(TaskList& into)
    {
        std::lock_guard lock(mutex_);
        // The caller's list must be empty, or its old tasks would go back into the queue.
        into.swap(tasks_);  // the emptied list keeps its capacity for the queue
        count_.store(0, std::memory_order_relaxed);
    }

    // The count covers tasks posted since the last take, not the rest of the running batch, which
    // an extra worker cannot reach. 32 waiting tasks start nothing; 33 do, if over 1500 ms have
    // passed since the last attempt or set-up.
    void MaybeSpawnExtra() noexcept
    {
        if (count_.load(std::memory_order_relaxed) <= kSpawnBacklog)
            return;
        if (extraRunning_.load() >= maxExtra_)
            return;
        const int64_t now = MonotonicMsec();
        if (now - lastExtraStart_ <= kSpawnSpacingMsec)
            return;
        lastExtraStart_ = now;
        // Counted before the start, since the new thread lowers the count itself when it ends; a
        // failed start is undone here.
        extraRunning_.fetch_add(1);
        if (!StartDetached(&ExtraEntry))
            extraRunning_.fetch_sub(1);
    }

    static void RunBatch(TaskList& batch, Qel_EventPump_Queue* spawner) noexcept
    {
        for (auto& task : batch) {
            if (spawner)
                spawner->MaybeSpawnExtra();
            SwallowExceptions([&task] { task->Run(); });
            // Each task is destroyed before the next one runs, not at the end of the batch.
            task.reset();
        }
        batch.clear();
    }

    void PermanentLoop() noexcept
    {
        TaskList batch;
        for (;;) {
            SwallowExceptions([&] { TakeAll(batch); });
            if (!batch.empty()) {
                RunBatch(batch, this);
                continue;
            }
            // A wake-up left over from tasks another worker took just leads to one empty take and
            // a new wait.
            while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
            }
        }
    }

    void ExtraLoop() noexcept
    {
        TaskList batch;
        for (;;) {
            SwallowExceptions([&] { TakeAll(batch); });
            if (!batch.empty()) {
                // No spawner is passed, which keeps the unlocked start time to one thread.
                RunBatch(batch, nullptr);
                continue;
            }
            if (!IdleWait()) {
                extraRunning_.fetch_sub(1);
                return;
            }
        }
    }

    // False when the idle time ran out (or the wait failed).
    bool IdleWait() noexcept
    {
        for (;;) {
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            // Whole seconds only: 5000 gives 5, and 5500 would too. An interrupted wait starts
            // over with a full new deadline.
            deadline.tv_sec += kExtraIdleMsec / 1000;
            if (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) == 0)
                return true;
            if (errno != EINTR)
                return false;
        }
    }

    std::mutex mutex_;
    TaskList tasks_;
    std::atomic<int> count_{0};
    sem_t semaphore_;
    bool configured_ = false;
    bool permanentStarted_ = false;
    int maxExtra_ = -1;
    std::atomic<int> extraRunning_{0};
    int64_t lastExtraStart_ = 0;  // permanent worker only, after set-up
};

Qel_EventPump_Queue& Queue()
{
    static Immortal<Qel_EventPump_Queue> queue;
    return *queue;
}

void* Qel_EventPump_Queue::PermanentEntry(void*) noexcept
{
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    Queue().PermanentLoop();
    return nullptr;
}

void* Qel_EventPump_Queue::ExtraEntry(void*) noexcept
{
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    Queue().ExtraLoop();
    return nullptr;
}

}  // namespace

void Qel_EventPump_Post(std::unique_ptr<Qel_Event_Pump_TaskBase> task)
{
    Queue().Post(std::move(task));
}

}  // namespace QelEpollEngine
