// Which thread runs a step, and how a step leaves an event loop.
//
// QelHttpd runs the engine linked into it in the inline mode: several
// event loops, each descriptor owned by one of them, and each engine
// callback run on its loop's thread. A loop thread must never block: a
// step that may block (a connect, a TLS hand-shake step, a blocking send,
// a wait for another thread) leaves the loop with RunBlocking and, when it
// is done, may come back to the connection's loop with RunOnLoop.
//
// Without the inline mode (the engine loaded from libqelepoll.so, or a
// program that does not ask for it) RunOnLoop and Complete use the general
// thread pool instead, as every completion did before.
#pragma once

#include "common/Completion.h"

namespace QelNetEngine {

class EventLoops {
public:
    using Step = QelCommon::Completion<void()>;

    // Inline completions nested deeper than this on one thread are queued
    // on the loop instead, so a pipelined burst cannot grow the stack.
    static constexpr int kMaxInlineDepth = 8;

    // Before NetCore::Start: run `count` loops (0 = the classic mode). Only
    // takes effect with an engine linked into the program.
    static void Configure(int count) noexcept;
    static int ConfiguredCount() noexcept;
    // The loop count for this machine: half its hardware threads, 1 to 8.
    static int DefaultCount() noexcept;

    // The engine runs in the inline mode.
    static bool Enabled() noexcept;
    // The calling thread is one of the engine's loop threads.
    static bool OnLoopThread() noexcept;
    // The calling thread's loop number, -1 off the loops.
    static int CurrentLoop() noexcept;
    // The calling thread is the loop that owns fd.
    static bool OnLoopOf(int fd) noexcept;
    // A descriptor just opened on a loop thread (an upstream connection of
    // the request running there) belongs to that loop rather than to its
    // number's, so its events, completions and steps run on the thread of
    // the connection it serves. Nothing happens off the loops or where the
    // engine cannot place descriptors. Before fd's first wait.
    static void KeepOnCurrentLoop(int fd) noexcept;
    // Before a close that goes around SocketCloseHelper: the engine drops
    // what it holds of fd (its placement among them).
    static void ForgetClosing(int fd) noexcept;

    // Queues step on the thread of the loop that owns fd; it never runs
    // inside this call. Classic mode: the general thread pool.
    static void RunOnLoop(int fd, Step step);
    // Runs a step that may block on the general thread pool. Continue from
    // there; come back with RunOnLoop when the rest must not block either.
    static void RunBlocking(Step step);
    // A completion whose result is already known: runs it here unless the
    // inline nesting on this thread is already kMaxInlineDepth deep, then
    // queues it on fd's loop. Classic mode: the general thread pool.
    template <class F>
    static void Complete(int fd, F&& step)
    {
        if (EnterInline()) {
            struct Leave {
                ~Leave() { LeaveInline(); }
            } leave;
            step();
            return;
        }
        RunOnLoop(fd, Step(std::forward<F>(step)));
    }
    // Complete's nesting count: true (and one level deeper) when a
    // completion may run inline here now.
    static bool EnterInline() noexcept;
    static void LeaveInline() noexcept;
    // The deepest inline nesting Complete has reached on this thread.
    static int DeepestNesting() noexcept;
};

}  // namespace QelNetEngine
