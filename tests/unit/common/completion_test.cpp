/*
 * Checks that a Completion runs its callable once at most and lets go of the captures after the
 * call, after a move followed by a call, or when dropped uncalled. The use count of a captured
 * shared_ptr is the witness.
 */
#include "common/Completion.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

using QelCommon::Completion;

TEST(Completion, RunsOnceAndReleasesCaptures)
{
    auto token = std::make_shared<int>(7);
    int calls = 0;
    Completion<void(int)> done = [token, &calls](int v) { calls += v; };
    // One owner is token, the other the copy inside the callable.
    EXPECT_EQ(token.use_count(), 2);
    done(1);
    done(1);  // consumed: the second call does nothing
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(done);
}

TEST(Completion, LargeCallableMovesAndDestroys)
{
    auto token = std::make_shared<int>(0);
    std::array<char, 128> big{};
    big[5] = 3;
    Completion<int()> a = [token, big] { return big[5]; };
    Completion<int()> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b(), 3);
    // Neither the emptied a nor the consumed b still holds a copy.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(Completion, DroppedWithoutCallReleasesCaptures)
{
    auto token = std::make_shared<int>(0);
    {
        Completion<void()> c = [token] {};
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
}
