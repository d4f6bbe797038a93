/*
 * Tests how kel::core_count_for chooses a thread count from an override and the hardware count,
 * and how set_core_count affects core_count for the whole process.
 */
#include "kel/core_count.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Core_count, ExplicitValueWinsUncappedAndZeroMeansNone) {
    // A positive or negative override is returned as is. With override 0, the hardware count is
    // used but capped at 32, so 48 gives 32. A count of 0 or above 300 gives 4.
    const struct { int override_cores; unsigned hardware; int want; } cases[] = {
        {0, 8, 8},    {64, 8, 64}, {3, 48, 3},   {0, 48, 32}, {0, 32, 32}, {0, 1, 1},
        {0, 0, 4},    {0, 301, 4}, {0, 300, 32}, {0, 2, 2},   {-2, 8, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.override_cores << " " << c.hardware);
        EXPECT_EQ(kel::core_count_for(c.override_cores, c.hardware), c.want);
    }
}

TEST(Core_count, OverrideIsProcessWide) {
    kel::set_core_count(64);
    EXPECT_EQ(kel::core_count(), 64);
    kel::set_core_count(0);
    EXPECT_GE(kel::core_count(), 1);
    EXPECT_LE(kel::core_count(), 32);
}

}  // namespace
