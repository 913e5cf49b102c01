// Starts the engine once in its inline mode with four loops, the set-up
// every test of this folder shares, and runs steps on a descriptor's loop.
#pragma once

#include "engine/qelepoll.h"
#include "engine/qelepoll_loops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <pthread.h>
#include <thread>

namespace LoopsTest {

inline constexpr int kLoops = 4;

inline void EnsureLoops()
{
    static const bool started = [] {
        std::signal(SIGPIPE, SIG_IGN);
        if (QelEpoll_UseLoops(kLoops) != 0 || QelEpoll_Init() != 0 || QelEpoll_Start() != 0)
            return false;
        for (int i = 0; i < 200 && !QelEpoll_IsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return QelEpoll_IsRunning();
    }();
    ASSERT_TRUE(started);
}

inline bool OnLoopThread()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "qel-epoll-loop") == 0;
}

// Runs step on the loop that owns fd and returns once it has run.
inline void RunOnLoopAndWait(int fd, const std::function<void()>& step)
{
    struct Job {
        const std::function<void()>* step;
        std::promise<void> done;
    } job{&step, {}};
    auto done = job.done.get_future();
    ASSERT_EQ(QelEpoll_RunOnLoop(
                  fd,
                  [](void* arg) {
                      auto* j = static_cast<Job*>(arg);
                      (*j->step)();
                      j->done.set_value();
                  },
                  &job),
              0);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Returns once fd's loop has handled every event that was ready when it
// was called: a step posted after one loop pass ran waits for the next
// pass, which takes what epoll holds first.
inline void Settle(int fd)
{
    RunOnLoopAndWait(fd, [] {});
    RunOnLoopAndWait(fd, [] {});
}

}  // namespace LoopsTest
