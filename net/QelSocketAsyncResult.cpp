/*
 * Signals the end of begun socket operations: Complete sets the result's flag, wakes a thread
 * blocked on its event, then posts the caller's callback to the thread pool.
 */
#include "net/QelSocketAsyncResult.h"

#include "common/ThreadPool.h"

#include <utility>

namespace QelNetEngine::Sockets {

void AutoResetEvent::Set()
{
    {
        std::lock_guard lock(_lock);
        _signalled = true;
    }
    _changed.notify_one();
}

void AutoResetEvent::WaitOne()
{
    std::unique_lock lock(_lock);
    _changed.wait(lock, [this] { return _signalled; });
    _signalled = false;
}

bool AutoResetEvent::WaitOne(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_lock);
    // A signal that lands just at the deadline still counts, since the predicate is retested then.
    if (!_changed.wait_for(lock, timeout, [this] { return _signalled; }))
        return false;
    _signalled = false;
    return true;
}

QelSocketAsyncResult::QelSocketAsyncResult(std::any state)
    : AsyncState(std::move(state)), AsyncWaitHandle(std::make_shared<AutoResetEvent>())
{
}

void QelSocketAsyncResult::Complete(const std::shared_ptr<QelSocketAsyncResult>& result)
{
    AsyncCallback callback = std::exchange(result->UserCallbackFunc, nullptr);
    // Release pairs with the acquire in GetIsCompleted: whoever reads true also sees the fields
    // written before.
    result->IsCompleted.store(true, std::memory_order_release);
    if (const auto handle = result->AsyncWaitHandle)
        handle->Set();
    if (callback)
        QelCommon::ThreadPool::Post([callback = std::move(callback), result] { callback(result); });
}

}  // namespace QelNetEngine::Sockets
