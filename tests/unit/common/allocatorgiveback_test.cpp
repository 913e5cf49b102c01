// The allocator gives memory back once the process is idle after memory
// was let go, and not again until more is let go.
#include "common/AllocatorGiveBack.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <thread>
#include <vector>

TEST(AllocatorGiveBack, OnlyWhenIdleAndOncePerRelease)
{
    struct Step { bool busy; bool freed; bool givesBack; const char* what; };
    const Step steps[] = {
        {false, false, false, "nothing was let go"},
        {true, false, false, "busy: never while work runs"},
        {true, true, false, "busy, though memory was let go"},
        {false, false, true, "idle after the work: what it held goes back"},
        {false, false, false, "nothing new since"},
        {false, true, true, "idle and memory was let go"},
        {false, false, false, "once per release"},
    };
    QelCommon::AllocatorGiveBack giveBack;
    for (const Step& step : steps)
        EXPECT_EQ(giveBack.Pass(step.busy, step.freed), step.givesBack) << step.what;
}

namespace {

// The allocator's arenas in use, from its own report.
int ArenaCount()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    malloc_info(0, report);
    fclose(report);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++count;
    free(text);
    return count;
}

}  // namespace

TEST(AllocatorGiveBack, ThreadsShareTheLimitedArenas)
{
    if (std::getenv("MALLOC_ARENA_MAX"))
        GTEST_SKIP() << "the environment sets the arenas";
    QelCommon::AllocatorGiveBack::LimitArenas(2);
    // Every thread allocates while all the others hold their blocks, so
    // each would have taken an arena of its own.
    constexpr int kThreads = 8;
    std::barrier allHold(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<char[]>> blocks;
            for (int n = 0; n < 64; ++n)
                blocks.push_back(std::make_unique<char[]>(1000));
            allHold.arrive_and_wait();
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(ArenaCount(), 2);
}
