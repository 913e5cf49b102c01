/*
 * Checks that repeated GetSystemDefines calls return one table and pins four of its entries.
 */
#include "engine/qelepoll.h"

#include <gtest/gtest.h>

TEST(SystemDefines, SamePointerAndKnownValues)
{
    const Defs* a = GetSystemDefines();
    ASSERT_EQ(a, GetSystemDefines());
    EXPECT_EQ(a->values[29], 16384);
    EXPECT_EQ(a->values[30], 2048);
    EXPECT_EQ(a->values[0], 2);
    EXPECT_EQ(a->values[43], 7);
}
