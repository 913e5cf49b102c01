/*
 * Starts the engine once and gives the rest of the program its listeners, read waits, clock and
 * log sink. Operations that need the engine pass through EnsureStarted first, which runs
 * RunEngineStart or throws the stored failure. A read wait lends a heap object to the engine as
 * user data; the matching handler takes ownership back and delivers the result, either off the
 * engine worker or directly on it. Listener and log state live in one shared CoreState under
 * separate locks, and listeners are started and closed and the sink is called outside those locks.
 */
#include "net/NetCore.h"

#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "net/EngineBinding.h"
#include "net/EngineHandlers.h"
#include "net/EventLoops.h"
#include "net/QelEpollApi.h"
#include "net/QelSocketConnCounter.h"
#include "net/SocketAcceptor_epoll.h"
#include "net/SocketAcceptor_local.h"
#include "net/WorkThreadPool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;

// Replaces the first {0} with the number: "errno={0}" and 11 give "errno=11". Text without the
// mark comes back unchanged.
std::string Fill(std::string text, int value)
{
    const auto at = text.find("{0}");
    if (at != std::string::npos)
        text.replace(at, 3, std::to_string(value));
    return text;
}

// One per AsyncWaitRead, the engine's user data until the callback.
struct EpollState {
    NetCore::ReadWaitCallback CallbackFunc;
    NetCore::SOCKEVENT EVENT = TimeOut;
};

// listLock guards listeners and logLock guards log, so writing a log line does not wait for a
// change to the listener list. closed makes CloseEngine act once.
struct CoreState {
    InitOnce init;
    std::atomic<bool> closed{false};

    std::mutex listLock;
    std::vector<std::shared_ptr<SocketAcceptorBase>> listeners;

    std::mutex logLock;
    std::shared_ptr<const NetCore::LogSink> log;
};

// Never destroyed: engine workers may still call in while the process ends.
CoreState& Core()
{
    static CoreState* const core = std::make_unique<CoreState>().release();
    return *core;
}

void RunEngineStart()
{
    const EngineFunctions* table = EngineBinding::Table();
    // The loop mode has to be chosen before the engine is initialised and started below. The entry
    // is null when the engine comes from the shared library, and the classic mode then stays.
    if (const int loops = EventLoops::ConfiguredCount(); loops > 0 && table && table->QelEpoll_UseLoops)
        table->QelEpoll_UseLoops(loops);  // refused once the engine runs: it keeps its mode
    if (QelEpollApi::QelEpoll_Init() != 0)
        throw std::runtime_error(
            Fill("QelNetEngine.NetCore: QelEpoll initialization failed, errno={0}", Libc::LastErrno()));
    if (QelEpollApi::QelEpoll_Start() != 0)
        throw std::runtime_error(
            Fill("QelNetEngine.NetCore: Error call QelEpoll_Start(..), errno:{0}", Libc::LastErrno()));
    // Up to 20 checks with 19 pauses of 50 ms between them, so the wait adds about 950 ms at most.
    for (int i = 0; i < 20; ++i) {
        if (QelEpollApi::QelEpoll_IsRunning())
            return;
        if (i < 19)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void EnsureStarted() { Core().init.Run(RunEngineStart); }

// Runs a step off the engine worker: on the general pool, else on the
// work-thread pool, else here, so that a refusal never loses the step.
template <class Fn>
void RunOffEngine(Fn step)
{
    // Hands over a copy, because step itself is still needed for the fallbacks if the pool
    // refuses.
    if (QelCommon::ThreadPool::TryQueue(Fn(step)))
        return;
    WorkThreadPool::Item item{Fn(step)};
    try {
        WorkThreadPool::QueueUserWorkItem(std::move(item));
        return;
    } catch (...) {
    }
    // Reached after the work-thread pool threw. The step runs here if item still holds it; an
    // emptied item must not be called.
    if (item)
        QelCommon::UnhandledException::Guard(item);
}

}  // namespace

namespace EngineHandlers {

void EpollEvent_OnCanRead(int sck, int eve, void* udata) noexcept
{
    std::unique_ptr<EpollState> state(static_cast<EpollState*>(udata));
    if (!state) {
        // The wait's owner is unknown: the descriptor is left alone.
        NetCore::WriteLog("* ERROR: NetCore: read wait reported without its state, fd=" + std::to_string(sck));
        return;
    }
    // A read wait has no use for a writable report, so it is passed on as CloseOrError; other
    // event values go through as they are.
    state->EVENT = eve == CanWrite ? CloseOrError : static_cast<NetCore::SOCKEVENT>(eve);
    // Shared ownership makes the step below copyable, as RunOffEngine requires. The copies refer
    // to one state, which is freed with the last of them.
    std::shared_ptr<EpollState> shared(std::move(state));
    QelCommon::UnhandledException::Guard([&] {
        RunOffEngine([shared] { shared->CallbackFunc(shared->EVENT); });
    });
}

void EpollEvent_OnCanRead_ForTask(int sck, int eve, void* udata) noexcept
{
    std::unique_ptr<NetCore::ReadWaitDone> done(static_cast<NetCore::ReadWaitDone*>(udata));
    if (!done) {
        NetCore::WriteLog("* ERROR: NetCore: read wait reported without its state, fd=" + std::to_string(sck));
        return;
    }
    // Translates the engine's event into the completion's codes; the completion then runs on this
    // thread, so it must not block.
    const int result = eve == TimeOut ? 0 : eve == CanRead ? 1 : -1;
    QelCommon::UnhandledException::Guard([&] { (*done)(sck, result); });
}

}  // namespace EngineHandlers

using EngineHandlers::EpollEvent_OnCanRead;
using EngineHandlers::EpollEvent_OnCanRead_ForTask;

void NetCore::Start() { EnsureStarted(); }

void NetCore::AddListener_epoll(int sockfd, bool isSsl, EpollAcceptCallback callback)
{
    EnsureStarted();
    auto listener = std::make_shared<SocketAcceptor_epoll>(sockfd, isSsl, callback);
    {
        std::lock_guard lock(Core().listLock);
        // Listed before accepting starts, so RemoveListener and CloseAllListens can still find and
        // close the listener if the start throws.
        Core().listeners.push_back(listener);
    }
    listener->StartAsyncAccept();
}

std::shared_ptr<SocketAcceptorBase> NetCore::AddListener_NoEpoll(int sockfd, bool isSsl, LocalAcceptCallback callback,
                                                                 std::shared_ptr<void> state)
{
    EnsureStarted();
    auto listener = std::make_shared<SocketAcceptor_local>(sockfd, isSsl, callback, std::move(state));
    // This listener is not put in the shared list, so RemoveListener and CloseAllListens do not
    // reach it; the caller must keep the returned pointer to close it.
    listener->StartAsyncAccept();
    return listener;
}

void NetCore::RemoveListener(int sckfd)
{
    EnsureStarted();
    std::shared_ptr<SocketAcceptorBase> found;
    {
        std::lock_guard lock(Core().listLock);
        auto& list = Core().listeners;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if ((*it)->SocketHandle() == sckfd) {
                // Taken out under the lock but closed after it is released, so a slow Close does
                // not hold up other users of the list. A descriptor that is not listed is ignored.
                found = std::move(*it);
                list.erase(it);
                break;
            }
        }
    }
    if (found)
        found->Close();
}

void NetCore::CloseAllListens()
{
    EnsureStarted();
    std::vector<std::shared_ptr<SocketAcceptorBase>> all;
    {
        std::lock_guard lock(Core().listLock);
        // Empties the list in one step. A listener added while these are being closed goes into
        // the new list and is not closed by this call.
        all.swap(Core().listeners);
    }
    for (auto& listener : all)
        listener->Close();
}

void NetCore::CloseEngine()
{
    CoreState& core = Core();
    if (core.closed.exchange(true))
        return;
    // Asks for the start result instead of calling EnsureStarted, which would start an engine just
    // to close it.
    if (core.init.Succeeded())
        QelEpollApi::QelEpoll_Close();
}

bool NetCore::AsyncWaitRead(int sck, ReadWaitCallback callback, unsigned timeout_sec)
{
    EnsureStarted();
    // Checked after the start, so a failed engine start throws even for a descriptor that would be
    // refused here.
    if (sck <= 2)
        return false;
    if (timeout_sec == 0)
        timeout_sec = 30;
    auto state = std::make_unique<EpollState>();
    state->CallbackFunc = std::move(callback);
    // On a refusal the unique_ptr still owns the state and frees it with its callback, which is
    // not called; the caller learns of it from the false result.
    if (QelEpollApi::QelEpoll_Listen(sck, CanRead, state.get(), &EpollEvent_OnCanRead, timeout_sec) != 0)
        return false;
    state.release();  // the engine's now, until the callback
    return true;
}

void NetCore::WaitCanReadAsync(int sck, unsigned timeout_sec, ReadWaitDone done)
{
    EnsureStarted();
    if (sck < 3)
        throw std::runtime_error("QelNetEngine.NetCore.WaitCanReadAsync: invalid socket handle.");
    if (timeout_sec == 0)
        timeout_sec = 30;
    auto handle = std::make_unique<ReadWaitDone>(std::move(done));
    // When this throws, done is destroyed without being called, and so is what it captured.
    // LingeringClose relies on that to end its descriptor when a wait cannot be registered.
    if (QelEpollApi::QelEpoll_Listen(sck, CanRead, handle.get(), &EpollEvent_OnCanRead_ForTask, timeout_sec) != 0)
        throw std::runtime_error(Fill("QelNetEngine.NetCore.WaitCanReadAsync: QelEpoll_Listen failed, errno={0}",
                                      Libc::LastErrno()));
    handle.release();  // the engine's now, until the callback
}

void NetCore::RemoveEventListenTask(int fd)
{
    EnsureStarted();
    QelEpollApi::QelEpoll_Remove(fd, 2);
}

void NetCore::SetLogOutputFunction(LogSink sink)
{
    // An empty sink is stored as a null pointer, which turns logging off.
    auto shared = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(Core().logLock);
    Core().log = std::move(shared);
}

void NetCore::WriteLog(std::string_view msg)
{
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(Core().logLock);
        // Copies the pointer under the lock and calls the sink outside it. A sink may therefore
        // log or replace itself without a deadlock, and a replaced one lives until its running
        // call returns.
        sink = Core().log;
    }
    if (sink)
        QelCommon::UnhandledException::Guard([&] { (*sink)(std::string(msg)); });
}

int NetCore::SocketConnectionCount() noexcept { return Sockets::QelSocketConnCounter::Count(); }

int NetCore::GetConnections(uint64_t ipid) { return Sockets::QelSocketConnCounter::GetConnections(ipid); }

int64_t NetCore::Now_msecs()
{
    // Reading the clock starts the engine if needed, so this can throw on a failed start.
    EnsureStarted();
    return QelEpollApi::QelNowMsec();
}

}  // namespace QelNetEngine
