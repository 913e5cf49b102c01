// The begin/end pattern of QelSocketStream: a begun read or write hands out
// a result object; its end takes the object back (as the base handle, so a
// result of another kind can be told apart) and waits for it when it has not
// completed yet. A result carries the caller's callback, run once on the
// general thread pool when the operation completes, and the caller's state.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace QelNetEngine::Sockets {

// Set wakes one waiter, or the next one to wait, and then resets itself.
class AutoResetEvent {
public:
    explicit AutoResetEvent(bool signalled = false) : _signalled(signalled) {}
    void Set();
    void WaitOne();
    // false when the wait timed out.
    bool WaitOne(std::chrono::milliseconds timeout);

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _signalled;
};

// The handle every begun operation gives out.
class AsyncResult {
public:
    virtual ~AsyncResult() = default;
    virtual bool GetIsCompleted() const noexcept = 0;
    virtual bool GetCompletedSynchronously() const noexcept = 0;
    virtual const std::any& GetAsyncState() const noexcept = 0;
    // Null for a result that has lost its event.
    virtual std::shared_ptr<AutoResetEvent> GetAsyncWaitHandle() const noexcept = 0;
};

using AsyncCallback = std::function<void(const std::shared_ptr<AsyncResult>&)>;

// The result of QelSocketStream's BeginRead and BeginWrite. The fields are
// written by the operation until IsCompleted is set and only read after.
class QelSocketAsyncResult final : public AsyncResult {
public:
    explicit QelSocketAsyncResult(std::any state = {});

    // A read: the room still to fill, and the bytes the read gave (negative
    // on error or peer close, 0 on time-out).
    std::span<uint8_t> RecvBuffer;
    int RecvLength = 0;
    int RecvOffset = 0;
    int RealRecvSize = 0;
    // A write: the bytes to send.
    std::span<const uint8_t> SendBuffer;
    int SendLength = 0;
    int SendOffset = 0;
    bool SocketIsErrOrClose = false;
    // Kept for the record's sake: a time-out is reported as 0 bytes read.
    bool SocketIsTimeOut = false;
    AsyncCallback UserCallbackFunc;
    std::any AsyncState;
    std::shared_ptr<AutoResetEvent> AsyncWaitHandle;
    std::atomic<bool> IsCompleted{false};

    bool GetIsCompleted() const noexcept override { return IsCompleted.load(std::memory_order_acquire); }
    bool GetCompletedSynchronously() const noexcept override { return false; }
    const std::any& GetAsyncState() const noexcept override { return AsyncState; }
    std::shared_ptr<AutoResetEvent> GetAsyncWaitHandle() const noexcept override { return AsyncWaitHandle; }

    // Marks the result completed, signals its event and hands its callback,
    // taken out of the result, to the general thread pool.
    static void Complete(const std::shared_ptr<QelSocketAsyncResult>& result);
};

}  // namespace QelNetEngine::Sockets
