// A class initialisation that runs once and, when it fails, stays failed:
// the first failure is kept and every later use throws it again (a
// throwing function-local static would run its initialiser again).
#pragma once

#include "common/UnhandledException.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace QelNetEngine {

// A failed class initialisation; what() is the first failure's text.
class InitializationError : public std::runtime_error {
public:
    explicit InitializationError(std::exception_ptr inner)
        : std::runtime_error(QelCommon::UnhandledException::Describe(inner)), inner_(std::move(inner))
    {
    }
    std::exception_ptr Inner() const noexcept { return inner_; }

private:
    std::exception_ptr inner_;
};

class InitOnce {
public:
    // Runs init on the first call. Later calls return at once after a
    // success and throw InitializationError after a failure.
    template <class F>
    void Run(F&& init)
    {
        if (phase_.load(std::memory_order_acquire) == kDone)
            return;
        std::lock_guard lock(lock_);
        const int phase = phase_.load(std::memory_order_relaxed);
        if (phase == kDone)
            return;
        if (phase == kFailed)
            throw InitializationError(failure_);
        try {
            init();
            phase_.store(kDone, std::memory_order_release);
        } catch (...) {
            failure_ = std::current_exception();
            phase_.store(kFailed, std::memory_order_release);
            throw InitializationError(failure_);
        }
    }

    bool Succeeded() const noexcept { return phase_.load(std::memory_order_acquire) == kDone; }

private:
    static constexpr int kDone = 1;
    static constexpr int kFailed = 2;
    std::mutex lock_;
    std::atomic<int> phase_{0};
    std::exception_ptr failure_;
};

}  // namespace QelNetEngine
