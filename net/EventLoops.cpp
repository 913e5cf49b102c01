/*
 * Routes steps to the engine's event loops or to the general thread pool, depending on the
 * optional entries in the installed table and on the loop count the engine reports. A queued step
 * crosses the C interface as a heap object behind a void pointer, and RunStep takes it back. The
 * nesting counters are thread-local and need no lock, but each EnterInline that returned true must
 * be matched by one LeaveInline on the same thread.
 */
#include "net/EventLoops.h"

#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "net/EngineBinding.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace QelNetEngine {

namespace {

std::atomic<int> g_configured{0};
thread_local int t_depth = 0;
thread_local int t_deepest = 0;

const EngineFunctions* LoopTable() noexcept
{
    const EngineFunctions* table = EngineBinding::Table();
    return table && table->QelEpoll_LoopCount && table->QelEpoll_RunOnLoop ? table : nullptr;
}

void RunStep(void* arg) noexcept
{
    std::unique_ptr<EventLoops::Step> step(static_cast<EventLoops::Step*>(arg));
    QelCommon::UnhandledException::Guard([&] { (*step)(); });
}

}  // namespace

void EventLoops::Configure(int count) noexcept { g_configured.store(std::max(count, 0)); }

int EventLoops::DefaultCount() noexcept
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    // An unknown thread count is reported as 0 and gives 1 loop; 6 threads give 3, and 32 give 8.
    return std::clamp(hardware / 2, 1, 8);
}

bool EventLoops::Enabled() noexcept
{
    const EngineFunctions* table = LoopTable();
    return table && table->QelEpoll_LoopCount() > 0;
}

bool EventLoops::OnLoopThread() noexcept { return CurrentLoop() >= 0; }

int EventLoops::CurrentLoop() noexcept
{
    const EngineFunctions* table = LoopTable();
    return table && table->QelEpoll_CurrentLoop ? table->QelEpoll_CurrentLoop() : -1;
}

bool EventLoops::OnLoopOf(int fd) noexcept
{
    const int loop = CurrentLoop();
    if (loop < 0 || fd < 0)
        return false;
    // Not null here: CurrentLoop found a loop through the same table, and an installed table is
    // not withdrawn.
    const EngineFunctions* table = LoopTable();
    if (table->QelEpoll_LoopOf)
        return loop == table->QelEpoll_LoopOf(fd);
    const int loops = table->QelEpoll_LoopCount();
    // Without a placement query the number decides: with 4 loops, fd 10 belongs to loop 2.
    return loops > 0 && loop == fd % loops;
}

void EventLoops::KeepOnCurrentLoop(int fd) noexcept
{
    const EngineFunctions* table = LoopTable();
    if (!table || !table->QelEpoll_PlaceOnLoop || fd < 0)
        return;
    if (const int loop = CurrentLoop(); loop >= 0)
        table->QelEpoll_PlaceOnLoop(fd, loop);  // refused: it stays on its number's loop, as before
}

void EventLoops::ForgetClosing(int fd) noexcept
{
    const EngineFunctions* table = EngineBinding::Table();
    if (table && table->QelEpoll_ForgetClosing && fd >= 0)
        table->QelEpoll_ForgetClosing(fd);
}

void EventLoops::RunOnLoop(int fd, Step step)
{
    if (const EngineFunctions* table = LoopTable(); table && table->QelEpoll_LoopCount() > 0) {
        auto owned = std::make_unique<Step>(std::move(step));
        if (table->QelEpoll_RunOnLoop(fd, &RunStep, owned.get()) == 0) {
            // The step may already have run and been deleted on the loop by now, so the pointer is
            // dropped here without being touched.
            owned.release();  // RunStep takes it back
            return;
        }
        // The engine refused the step, so it is taken back out of the heap object and goes to the
        // pool below.
        step = std::move(*owned);
    }
    QelCommon::ThreadPool::Post(std::move(step));
}

void EventLoops::RunBlocking(Step step) { QelCommon::ThreadPool::Post(std::move(step)); }

bool EventLoops::EnterInline() noexcept
{
    if (t_depth >= kMaxInlineDepth || !Enabled())
        return false;
    t_deepest = std::max(t_deepest, ++t_depth);
    return true;
}

void EventLoops::LeaveInline() noexcept { --t_depth; }

int EventLoops::DeepestNesting() noexcept { return t_deepest; }

int EventLoops::ConfiguredCount() noexcept { return g_configured.load(); }

}  // namespace QelNetEngine
