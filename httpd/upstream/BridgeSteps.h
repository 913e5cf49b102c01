// How the bridges' steps choose their thread.
//
// BlockingStep: a step that may block (a connect, a TLS hand-shake) runs
// on the general pool, never on the thread that asked for it, which may be
// an event-loop thread.
//
// InlineStep: a completion may run inline, inside the call that started
// its operation. A relay that starts the next operation from each
// completion would then nest one call deeper per buffer; past a few levels
// the next step is posted to the general pool instead, so the stack stays
// bounded whatever thread completes what.
#pragma once

#include "common/Completion.h"
#include "common/ThreadPool.h"

#include <utility>

namespace QelHttpd::Bridge {

class BlockingStep {
public:
    static void Run(QelCommon::Completion<void()> step) { QelCommon::ThreadPool::Post(std::move(step)); }
};

class InlineStep {
public:
    static constexpr int kMaxDepth = 8;

    template <class Step>
    static void Run(Step&& step)
    {
        if (depth_ >= kMaxDepth) {
            QelCommon::ThreadPool::Post(QelCommon::Completion<void()>(std::forward<Step>(step)));
            return;
        }
        struct Level {
            Level() noexcept { ++depth_; }
            ~Level() { --depth_; }
        } level;
        step();
    }

private:
    static inline thread_local int depth_ = 0;
};

}  // namespace QelHttpd::Bridge
