/*
 * Checks kel::Rand48's raw output, seeding and uniform_int against a Reference that restates the
 * 48-bit step and the bucket rejection rule, and against srand48 and lrand48. The generator and
 * the reference run side by side from the same state, and each value is compared.
 */
#include "kel/rand48.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// The generator's definition, written out as the reference.
struct Reference {
    std::uint64_t state;
    std::uint32_t next() {
        state = (state * 0x5DEECE66DULL + 0xB) & ((std::uint64_t{1} << 48) - 1);
        return static_cast<std::uint32_t>(state >> 17);
    }
    int uniform_int(int lo, int hi) {
        if (lo == hi) return lo;
        // The span is formed in 64 bits, so INT_MIN..-1 gives 2^31 - 1 without int overflow.
        const std::uint64_t r = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo);
        // The outputs are split into r + 1 equal buckets, and the partial top bucket is rejected.
        // For example, r = 2 gives bucket 715827882, and outputs from 2147483646 up are drawn
        // again. The cases used keep r + 1 at most 2^31, so bucket is at least 1.
        const std::uint64_t bucket = (std::uint64_t{1} << 31) / (r + 1);
        for (;;) {
            const std::uint64_t q = next() / bucket;
            // q > r only for outputs in the partial top bucket.
            if (q <= r) return static_cast<int>(lo + static_cast<std::int64_t>(q));
        }
    }
};

TEST(Rand48, DefaultStateFollowsTheStepRuleAndTheCLibrary) {
    kel::Rand48 rng;
    // The state seed 1 gives, and so the one srand48(1) and the default constructor start from.
    Reference ref{0x1330E};
    srand48(1);
    for (int i = 0; i < 1000; ++i) {
        const auto got = rng();
        ASSERT_EQ(got, ref.next()) << i;
        ASSERT_EQ(static_cast<long>(got), lrand48()) << i;
        ASSERT_LE(got, kel::Rand48::max());
    }
}

TEST(Rand48, SeedSetsStateTimes65536Plus330E) {
    for (std::uint32_t seed : {0u, 1u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        kel::Rand48 rng(seed);
        Reference ref{std::uint64_t{seed} * 65536 + 0x330E};
        for (int i = 0; i < 50; ++i) ASSERT_EQ(rng(), ref.next());
    }
    // Default construction equals seeding with 1.
    EXPECT_EQ(kel::Rand48(1), kel::Rand48());
}

TEST(Rand48, UniformIntUsesTheBucketRejectionRule) {
    // Spans run from 2 values up to 2^31 and touch both INT_MIN and INT_MAX.
    const struct { int lo, hi; } cases[] = {
        {0, 1}, {0, 2}, {-3, 7}, {0, 99}, {5, 1000000}, {0, INT_MAX}, {-1, 0}, {INT_MIN, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
        kel::Rand48 rng(7);
        Reference ref{std::uint64_t{7} * 65536 + 0x330E};
        for (int i = 0; i < 2000; ++i) {
            const int got = rng.uniform_int(c.lo, c.hi);
            ASSERT_EQ(got, ref.uniform_int(c.lo, c.hi)) << i;
            ASSERT_GE(got, c.lo);
            ASSERT_LE(got, c.hi);
        }
    }
}

// Spans beyond 2^31 values are outside what the Reference handles, so only range and balance are
// checked.
TEST(Rand48, UniformIntWiderThanOneOutputCoversTheRange) {
    kel::Rand48 rng;
    int negative = 0, beyond_one_output = 0;
    for (int i = 0; i < 2000; ++i) {
        if (rng.uniform_int(INT_MIN, INT_MAX) < 0) ++negative;
        const int x = rng.uniform_int(-5, INT_MAX);
        ASSERT_GE(x, -5);
        if (x > INT_MAX - 5) ++beyond_one_output;  // rare; just must not break
    }
    // About half of 2000 draws over the whole int range should be negative.
    EXPECT_GT(negative, 800);
    EXPECT_LT(negative, 1200);
    // Only 5 of about 2^31 values lie above INT_MAX - 5, so more than a few hits would mean the
    // top is favoured.
    EXPECT_LT(beyond_one_output, 10);
}

TEST(Rand48, UniformIntOverOneValueDrawsNothing) {
    kel::Rand48 rng;
    const kel::Rand48 before = rng;
    EXPECT_EQ(rng.uniform_int(4, 4), 4);
    EXPECT_EQ(rng.uniform_int(0, 0), 0);
    // Equal generators show that lo == hi consumed no output.
    EXPECT_EQ(rng, before);
}

}  // namespace
