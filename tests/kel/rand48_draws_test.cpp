/*
 * Checks kel::Rand48's draws beyond its raw output against a Reference that repeats the 48-bit
 * step rule and counts the outputs it hands out. Each test starts both from the same state,
 * computes the expected value from Reference outputs by formula, then compares the value and the
 * state afterwards, so an extra or missing draw shows up. outputs_used measures one call's cost by
 * stepping a reference until its state meets the generator's. Other tests cover agreement with
 * lrand48 from any state, redraws at the range top, degenerate ranges, the cached second normal
 * value and clock seeding.
 */
#include "kel/rand48.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Maps a 31-bit output (0 to 2^31-1) into [0, 1); the largest output gives 1 - 2^-31.
constexpr double two_pow_minus_31 = 1.0 / 2147483648.0;
constexpr double pi = 3.14159265358979323846;

// The step rule written out, counting the outputs it hands out.
struct Reference {
    std::uint64_t state;
    // Outputs taken since construction; outputs_used reads it as the cost of one call.
    int drawn = 0;
    std::uint32_t next() {
        ++drawn;
        // The 64-bit product may wrap, which is harmless: masking with 2^48-1 keeps only the low
        // 48 bits, and those are the same modulo 2^64.
        state = (state * 0x5DEECE66DULL + 0xB) & ((std::uint64_t{1} << 48) - 1);
        // Bits 17 to 47 of the state, so the result is always below 2^31.
        return static_cast<std::uint32_t>(state >> 17);
    }
    double u() { return next() * two_pow_minus_31; }
};

// Outputs consumed by `draw`, measured against a reference started alike.
template <class Draw>
int outputs_used(kel::Rand48 rng, Draw draw) {
    // rng arrived by value, so the caller's generator is untouched.
    Reference ref{rng.state()};
    draw(rng);
    // A call that drew nothing returns 0; a state never reached stops the loop after 1000 steps
    // with -1.
    while (ref.state != rng.state()) {
        ref.next();
        if (ref.drawn > 1000) return -1;
    }
    return ref.drawn;
}

TEST(Rand48_draws, FollowsTheCLibraryFromAnyState) {
    // Includes 0 and the all-ones 48-bit state, and 0x1330E, the state seed 1 gives (1 * 65536 +
    // 0x330E).
    const std::uint64_t states[] = {0x1330E, 0, 1, 0xFFFFFFFFFFFFull, 0x123456789ABCull};
    for (std::uint64_t s : states) {
        SCOPED_TRACE(s);
        // seed48 takes the state as three 16-bit words, lowest first.
        unsigned short xsubi[3] = {static_cast<unsigned short>(s), static_cast<unsigned short>(s >> 16),
                                   static_cast<unsigned short>(s >> 32)};
        seed48(xsubi);
        kel::Rand48 rng = kel::Rand48::from_state(s);
        EXPECT_EQ(rng.state(), s);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(static_cast<long>(rng()), lrand48()) << i;
    }
    for (long seed : {0L, 2L, 99991L, 0x7FFFFFFFL}) {
        SCOPED_TRACE(seed);
        srand48(seed);
        kel::Rand48 rng;
        // Every seed here fits in 32 bits, so seed and srand48 start from the same state.
        rng.seed(static_cast<std::uint32_t>(seed));
        for (int i = 0; i < 200; ++i) ASSERT_EQ(static_cast<long>(rng()), lrand48()) << i;
    }
}

TEST(Rand48_draws, UniformRealScalesOneOutput) {
    // For each range, x must equal a + u * (b - a) bit for bit, which holds only if one output is
    // used per call.
    const struct { double a, b; } ranges[] = {{0, 1}, {-0.1, 0.1}, {0.5, 2}, {-0.01, 0.01}, {-5e6, 3}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.a);
        kel::Rand48 rng(3);
        Reference ref{rng.state()};
        for (int i = 0; i < 1000; ++i) {
            const double x = rng.uniform_real(r.a, r.b);
            ASSERT_EQ(x, r.a + ref.u() * (r.b - r.a));
            ASSERT_GE(x, r.a);
            ASSERT_LT(x, r.b);
        }
        // Equal states after 1000 calls show that no call drew extra outputs.
        EXPECT_EQ(rng.state(), ref.state);
    }
}

TEST(Rand48_draws, UniformRealRedrawsWhenRoundingReachesTheTop) {
    // One ulp wide: about half the outputs round up to b and are drawn again.
    const double a = 1.0, b = std::nextafter(1.0, 2.0);
    kel::Rand48 rng(11);
    Reference ref{rng.state()};
    int calls = 0;
    for (; calls < 200; ++calls) {
        // a is the only double in [a, b), so every result must be a.
        ASSERT_EQ(rng.uniform_real(a, b), a);
        // Mirrors the redraw: outputs are taken until one maps below b, so the reference consumes
        // as many as the generator should.
        for (;;) {
            if (a + ref.u() * (b - a) < b) break;
        }
        ASSERT_EQ(rng.state(), ref.state) << calls;
    }
    EXPECT_GT(ref.drawn, calls + 20);  // some outputs were really redrawn
}

TEST(Rand48_draws, DegenerateRangesTakeOneOutputAndNeverHang) {
    const double inf = std::numeric_limits<double>::infinity();
    // Either a == b, which returns a, or the range is reversed, NaN or not finite; -1e308 to 1e308
    // counts as not finite because b - a = 2e308 overflows to infinity. All of these give NaN.
    const struct { double a, b; bool nan; } cases[] = {
        {2, 2, false}, {3, 1, true}, {NAN, 1, true}, {0, NAN, true}, {0, inf, true}, {-1e308, 1e308, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        kel::Rand48 rng;
        double x = 0;
        // One output even for NaN ranges, where no draw could ever test below b.
        EXPECT_EQ(outputs_used(rng, [&](kel::Rand48& g) { x = g.uniform_real(c.a, c.b); }), 1);
        if (c.nan) {
            EXPECT_TRUE(std::isnan(x));
        } else {
            EXPECT_EQ(x, c.a);
        }
    }
}

TEST(Rand48_draws, BitsAndEventsUseOneOutputEach) {
    kel::Rand48 rng(5);
    Reference ref{rng.state()};
    // Includes 0, 1 and values outside [0, 1]; event still takes one output for these, which the
    // shared reference shows.
    const double ps[] = {0.0, 0.015, 0.5, 0.999, 1.0, -1.0, 2.0};
    int events = 0;
    for (int i = 0; i < 700; ++i) {
        ASSERT_EQ(rng.bit(), (ref.next() & 1u) != 0);
        const double p = ps[i % 7];
        const bool e = rng.event(p);
        ASSERT_EQ(e, ref.u() < p);
        // No u in [0, 1) is below p <= 0, and every u is below p >= 1, so these results are fixed.
        if (p <= 0 || p >= 1) {
            ASSERT_EQ(e, p >= 1);
        }
        events += e;
    }
    EXPECT_EQ(rng.state(), ref.state);
    // Expected count is 100 × (0.015 + 0.5 + 0.999 + 1 + 1) ≈ 351.
    EXPECT_GT(events, 250);
    EXPECT_LT(events, 450);
}

TEST(Rand48_draws, NormalIsBoxMullerWithTheSecondValueCached) {
    kel::Rand48 rng(42);
    Reference ref{rng.state()};
    for (int pair = 0; pair < 200; ++pair) {
        // u1 gives the angle and u2 the radius; 1 - u2 lies in (0, 1], so the log never sees zero.
        const double u1 = ref.u(), u2 = ref.u();
        const double rho = std::sqrt(-2.0 * std::log(1.0 - u2));
        // The cached value is a standard one: the second call scales it with
        // its own mean and sd.
        EXPECT_DOUBLE_EQ(rng.normal(1.5, 2.0), rho * std::cos(2 * pi * u1) * 2.0 + 1.5);
        // The first call of a pair drew both outputs.
        EXPECT_EQ(rng.state(), ref.state);
        EXPECT_DOUBLE_EQ(rng.normal(-3.0, 0.1), rho * std::sin(2 * pi * u1) * 0.1 - 3.0);
        EXPECT_EQ(rng.state(), ref.state);  // drew nothing
    }
}

TEST(Rand48_draws, CachedNormalIsPartOfTheGeneratorsState) {
    kel::Rand48 a(9), b(9);
    (void)a.normal(0, 1);
    kel::Rand48 fork = a;  // a copy carries the cached value along
    EXPECT_EQ(fork, a);
    EXPECT_EQ(fork.normal(0, 1), a.normal(0, 1));
    (void)b.normal(0, 1);
    EXPECT_EQ(a.state(), b.state());
    EXPECT_NE(a, b);  // same state, but only b still holds a cached value
    (void)b.normal(0, 1);
    EXPECT_EQ(a, b);
    // a's two calls used up its pair, so reseeding it gives a fresh Rand48(9); b's next call
    // leaves a cached value for seed to drop.
    a.seed(9);
    (void)b.normal(0, 1);
    b.seed(9);
    EXPECT_EQ(b, kel::Rand48(9));  // seeding drops the cache
    EXPECT_EQ(a, b);
}

TEST(Rand48_draws, CauchyUsesTheTangentOfOneOutput) {
    kel::Rand48 rng(17);
    Reference ref{rng.state()};
    std::vector<double> draws;
    for (int i = 0; i < 2001; ++i) {
        const double x = rng.cauchy(0.0, 20.0);
        // u in [0, 1) gives angles in [-pi/2, pi/2), so every output is finite.
        ASSERT_DOUBLE_EQ(x, 0.0 + 20.0 * std::tan(pi * (ref.u() - 0.5)));
        draws.push_back(x);
    }
    // Partial sort puts the middle one of 2001 draws at index 1000.
    std::nth_element(draws.begin(), draws.begin() + 1000, draws.end());
    EXPECT_NEAR(draws[1000], 0.0, 2.0);  // the median is the location
    // With scale 0, the location itself is returned.
    EXPECT_DOUBLE_EQ(kel::Rand48(4).cauchy(7.0, 0.0), 7.0);
}

TEST(Rand48_draws, ClockSeedMixesTheMillisecondsWithTheAddress) {
    kel::Rand48 a, b;
    a.seed_from_clock(0x123456789ull);
    b.seed_from_clock(0x123456789ull);
    const auto low = [](const kel::Rand48& g) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&g));
    };
    // Only the low 32 bits of the milliseconds (0x23456789 of 0x123456789) are XORed with the low
    // 32 address bits; the result is placed as a seed would be, times 65536 plus 0x330E.
    EXPECT_EQ(a.state(), std::uint64_t{0x23456789u ^ low(a)} * 65536 + 0x330E);
    EXPECT_NE(a.state(), b.state());  // same millisecond, different objects
    kel::Rand48 c;
    c.seed_from_clock();
    // With the clock read, only the fixed low 16 bits can be checked.
    EXPECT_EQ(c.state() & 0xFFFF, 0x330Eu);
}

TEST(Rand48_draws, NormalMomentsAreStandard) {
    kel::Rand48 rng;
    double sum = 0, sum2 = 0;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        const double z = rng.normal(0, 1);
        sum += z;
        sum2 += z * z;
    }
    // Over 100000 samples the mean's standard error is about 0.003, well inside 0.02.
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(sum2 / n, 1.0, 0.02);
}

}  // namespace
