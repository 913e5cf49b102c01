/*
 * Hands queued items to detached worker threads that sleep on a semaphore between bursts. A
 * submission pushes the item, then wakes a sleeper or, with none idle, may start a thread
 * depending on the thread count and on how recently threads were started and items finished. Each
 * worker drains the queue, counts itself idle, looks once more and waits. The atomic counters for
 * threads and idle waiters tie both sides together, so the order in which they change relative to
 * the queue matters. Without a semaphore, work goes to the general pool.
 */
#include "net/WorkThreadPool.h"

#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "net/NetCore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;

constexpr int kIdleWaitMsec = 2000;
constexpr size_t kRingCells = 4096;
constexpr int64_t kThreadRecycleMsec = 180 * 1000;

// Set when a worker enters its loop and cleared when it leaves; null on threads that serve no
// pool. Comparing it with a pool's address tells whether the caller is one of that pool's workers.
thread_local const WorkThreadPool::Pool* t_pool = nullptr;

int64_t NowMsec() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

WorkThreadPool::Sizes WorkThreadPool::ComputeSizes(int processors) noexcept
{
    // Four processors give 5, 34 and 257. One processor gives 2, 11 and 65, the middle size there
    // coming from the minimum plus 9. The floors keep the three sizes strictly ascending, which
    // the growth rules rely on.
    Sizes s;
    s.Minimum = std::clamp(processors + 1, 2, 32);
    s.Middle = std::max(processors * 8 + 2, s.Minimum + 9);
    s.Maximum = std::max(std::max(processors * 64 + 1, 64), s.Middle + 32);
    return s;
}

WorkThreadPool::Pool::Pool(Sizes sizes, bool withSemaphore) : sizes_(sizes), queue_(kRingCells), lastStart_(NowMsec()), lastDone_(NowMsec())
{
    if (withSemaphore) {
        sem_ = std::make_unique<sem_t>();
        if (Libc::Sem_Init(sem_.get(), 0, 0) != 0)
            sem_.reset();  // everything then goes to the general pool
    }
}

std::shared_ptr<WorkThreadPool::Pool> WorkThreadPool::Pool::Create(Sizes sizes)
{
    auto pool = std::make_shared<Pool>(sizes, true);
    // CreateWorkThread calls shared_from_this, which needs an owning shared_ptr, so the first
    // thread cannot be started in the constructor.
    if (pool->sem_)
        pool->CreateWorkThread();
    return pool;
}

bool WorkThreadPool::Pool::IsPoolThread() const noexcept { return t_pool == this; }

void WorkThreadPool::Pool::Shutdown() noexcept
{
    // The flag goes up before the posts, so that a woken thread sees it and leaves instead of
    // waiting again.
    shutdown_ = true;
    if (sem_) {
        // Wake every sleeper; each leaves at once.
        for (int i = idle_.load(); i > 0; --i)
            Libc::Sem_Post(sem_.get());
    }
}

void WorkThreadPool::Pool::QueueUserWorkItem(Item&& item)
{
    if (shutdown_)
        throw std::runtime_error("Error: QelNetEngine.WorkThreadPool: Thread poll is exitted.");
    if (IsPoolThread()) {
        Item run = std::move(item);
        QelCommon::UnhandledException::Guard(run);
        return;
    }
    if (!sem_) {
        // The shared holder keeps the item reachable here after a refusal, so it can be moved back
        // to the caller before the throw.
        auto shared = std::make_shared<Item>(std::move(item));
        if (!QelCommon::ThreadPool::TryQueue([shared] { (*shared)(); })) {
            item = std::move(*shared);
            throw std::runtime_error(
                "QelNetEngine.WorkThreadPool.QueueUserWorkItem(): Error add work task to system ThreadPool.");
        }
        return;
    }
    if (idle_.load() > 0) {
        // Push before the post: a thread woken first could find the queue empty and go back to
        // sleep.
        queue_.Push(std::move(item));
        ReleaseSemaphore();
        return;
    }
    const int c = threads_.load();
    if (c < sizes_.Maximum) {
        queue_.Push(std::move(item));
        const int64_t now = NowMsec();
        bool grow;
        // With sizes 5, 34 and 257, a third busy thread leads to a fourth at once, ten threads
        // grow only 400 ms after the last start, and forty only after more than 3 s without a
        // start or 1 s without a finished item.
        if (c >= sizes_.Middle)
            grow = now - lastStart_.load() > 3000 || now - lastDone_.load() > 1000;
        else
            grow = now - lastStart_.load() >= 400 || c < sizes_.Minimum;
        if (grow)
            CreateWorkThread();
    } else {
        // At a maximum of 257 this refuses once more than 1028 items wait. The throw comes before
        // the move, so the caller still owns the item.
        if (queue_.Size() > static_cast<size_t>(4) * static_cast<size_t>(sizes_.Maximum))
            throw ThreadPollFullException();
        queue_.Push(std::move(item));
    }
    ReleaseSemaphore();
}

void WorkThreadPool::Pool::ReleaseSemaphore()
{
    if (idle_.load() == 0)
        return;
    int value = 0;
    // A positive count means a wake-up is already pending; the thread that takes it pops until the
    // queue is empty.
    if (Libc::Sem_GetValue(sem_.get(), value) == 0 && value > 0)
        return;
    Libc::Sem_Post(sem_.get());
}

void WorkThreadPool::Pool::CreateWorkThread()
{
    int expected = 0;
    if (!creating_.compare_exchange_strong(expected, 1))
        return;  // another creation is under way
    // Counted before the thread runs, because WorkLoop takes itself off the count as it ends. A
    // failed start undoes the count here.
    threads_.fetch_add(1);
    try {
        // The thread's own reference keeps the pool alive until WorkLoop has returned, even if the
        // other owners let go.
        auto self = shared_from_this();
        std::thread([self] { QelCommon::UnhandledException::Guard([&] { self->WorkLoop(); }); }).detach();
        lastStart_ = NowMsec();
    } catch (const std::system_error& e) {
        threads_.fetch_sub(1);
        NetCore::WriteLog(std::string("* ERROR: WorkThreadPool: cannot start a thread: ") + e.what());
    }
    creating_ = 0;
}

void WorkThreadPool::Pool::WorkLoop()
{
    const int64_t started = NowMsec();
    t_pool = this;
    Item item;
    while (!shutdown_) {
        if (queue_.TryPop(item)) {
            QelCommon::UnhandledException::Guard(item);
            // Releases what the finished item holds now, not after a possible sleep.
            item.Reset();
            lastDone_ = NowMsec();
            continue;
        }
        idle_.fetch_add(1);
        // An item queued while this thread was not yet counted idle found
        // no one to wake: look again before sleeping.
        if (queue_.Size() > 0) {
            idle_.fetch_sub(1);
            continue;
        }
        int rc;
        for (;;) {
            rc = Libc::Sem_TimedWait(sem_.get(), kIdleWaitMsec);
            if (rc == 0 || Libc::LastErrno() != EINTR || shutdown_)
                break;
            Libc::Sched_Yield();
        }
        // Saved at once, since later calls may overwrite errno.
        const int error = rc == 0 ? 0 : Libc::LastErrno();
        idle_.fetch_sub(1);
        if (shutdown_)
            break;
        if (rc == 0)
            continue;
        if (error != ETIMEDOUT && error != ETIME)
            break;
        if (queue_.Size() > 0)
            continue;
        // With a minimum of 5, a sixth thread leaves after one wait without work, while one of the
        // five stays until it is over 180 s old.
        if (NowMsec() - started <= kThreadRecycleMsec && threads_.load() <= sizes_.Minimum)
            continue;
        break;
    }
    t_pool = nullptr;
    // fetch_sub returns the earlier count, so 2 before means 1 left, and a replacement is started
    // to keep the pool from dying out.
    const int remaining = threads_.fetch_sub(1) - 1;
    if (remaining < 2 && !shutdown_)
        CreateWorkThread();
}

WorkThreadPool::Pool& WorkThreadPool::Instance()
{
    // Never destroyed: its detached threads hold it until the process ends.
    static Pool* const pool = [] {
        // One reference for the life of the process; its holder is never
        // destroyed either, so no exit-time destructor races with a pool
        // thread still at work.
        static std::shared_ptr<Pool>* const keep =
            std::make_unique<std::shared_ptr<Pool>>(Pool::Create(ComputeSizes(QelCommon::QelFuncs::CpuCount())))
                .release();
        return keep->get();
    }();
    return *pool;
}

void WorkThreadPool::QueueUserWorkItem(Item&& item) { Instance().QueueUserWorkItem(std::move(item)); }

// The null test comes first so that asking from an ordinary thread does not create the
// process-wide pool.
bool WorkThreadPool::IsPoolThread() noexcept { return t_pool != nullptr && t_pool == &Instance(); }

void WorkThreadPool::Shutdown() noexcept { Instance().Shutdown(); }

}  // namespace QelNetEngine
