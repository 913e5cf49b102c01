// The allocator gives memory back once the process is idle after memory
// was let go, and not again until more is let go.
#include "common/AllocatorGiveBack.h"

#include <gtest/gtest.h>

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
