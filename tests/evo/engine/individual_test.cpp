/*
 * Tests the fitness and age rules of evo::Individual and the default Predictor genome. Table cases
 * check that same_fitness and fitness_no_worse treat NaN and both infinities as one value, worse
 * than any finite one. They also check that age_fitness_dominates needs no greater age and no
 * worse fitness, with at least one of them strictly better. Random individuals are then tested
 * pairwise for a strict weak order under fitness_before, and sorted by it so that every non-finite
 * fitness comes last and ties go by age.
 */
#include "evo/engine/individual.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/predictor.hpp"

namespace {

using Ind = evo::Individual<int>;

constexpr double inf = std::numeric_limits<double>::infinity();

std::string show(double a, double b) { return std::to_string(a) + " vs " + std::to_string(b); }

TEST(Individual, FitnessComparisonsTreatEveryNonFiniteValueAlike) {
    // In {-inf, inf, true, true}, both sides are non-finite, so they count as the same fitness and
    // neither is worse. In {1, NAN, false, true}, the finite 1 is no worse than NaN. 0.0 and -0.0
    // compare equal.
    const struct { double a, b; bool same, no_worse; } cases[] = {
        {1, 1, true, true},        {1, 2, false, true},       {2, 1, false, false},
        {NAN, NAN, true, false},   {inf, NAN, true, false},   {-inf, inf, true, true},
        {1, NAN, false, true},     {NAN, 1, false, false},    {1, inf, false, true},
        {inf, 1, false, false},    {inf, inf, true, true},    {-inf, 1, false, true},
        {0.0, -0.0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.a, c.b));
        EXPECT_EQ(evo::same_fitness(c.a, c.b), c.same);
        EXPECT_EQ(evo::fitness_no_worse(c.a, c.b), c.no_worse);
    }
}

TEST(Individual, AgeFitnessDominance) {
    const struct { const char* what; Ind a, b; bool dominates; } cases[] = {
        {"same age, equal fitness", {0, 1.0, 3}, {0, 1.0, 3}, false},
        {"same age, both non-finite", {0, NAN, 3}, {0, inf, 3}, false},
        {"same age, finite against NaN", {0, 1.0, 3}, {0, NAN, 3}, true},
        {"same age, NaN against finite", {0, NAN, 3}, {0, 1.0, 3}, false},
        {"same age, better", {0, 1.0, 3}, {0, 2.0, 3}, true},
        {"younger, equal fitness", {0, 1.0, 2}, {0, 1.0, 3}, true},
        {"younger, worse", {0, 2.0, 2}, {0, 1.0, 3}, false},
        {"older, better", {0, 0.5, 4}, {0, 1.0, 3}, false},
        {"younger, both infinite", {0, inf, 2}, {0, inf, 3}, true},
        {"younger NaN against infinity", {0, NAN, 2}, {0, inf, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evo::age_fitness_dominates(c.a, c.b), c.dominates);
    }
}

TEST(Individual, FitnessBeforeIsAStrictWeakOrderPuttingFailuresLast) {
    std::mt19937 gen(7);
    const double fitnesses[] = {NAN, inf, -inf, 0.5, 0.5, 1.0, 2.0};
    std::vector<Ind> v;
    // Only seven fitness values, two of them equal, and ages 0 to 4 make many ties, so the
    // incomparability check has cases to cover.
    for (int i = 0; i < 300; ++i)
        v.push_back(Ind{i, fitnesses[gen() % 7], std::int64_t(gen() % 5)});
    // Irreflexive, transitive, and incomparability is transitive too.
    const auto before = [](const Ind& a, const Ind& b) { return evo::fitness_before(a, b); };
    const auto tie = [&](const Ind& a, const Ind& b) { return !before(a, b) && !before(b, a); };
    // The first 60 individuals give 60^3 = 216,000 triples, which keeps the cubic check short.
    for (std::size_t i = 0; i < 60; ++i) {
        ASSERT_FALSE(before(v[i], v[i]));
        for (std::size_t j = 0; j < 60; ++j) {
            for (std::size_t k = 0; k < 60; ++k) {
                const Ind &a = v[i], &b = v[j], &c = v[k];
                ASSERT_FALSE(before(a, b) && before(b, c) && !before(a, c)) << i << j << k;
                ASSERT_FALSE(tie(a, b) && tie(b, c) && !tie(a, c)) << i << j << k;
            }
        }
    }
    std::stable_sort(v.begin(), v.end(), evo::fitness_before<int>);
    // If no fitness is non-finite, first_failure stays at v.size() and the check below runs zero
    // times.
    std::size_t first_failure = v.size();
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i].fitness)) first_failure = std::min(first_failure, i);
    for (std::size_t i = first_failure; i < v.size(); ++i) ASSERT_FALSE(std::isfinite(v[i].fitness)) << i;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const Ind& a = v[i - 1];
        const Ind& b = v[i];
        // A finite entry followed by a non-finite one is the single boundary, and it needs no
        // order check.
        if (std::isfinite(a.fitness) && std::isfinite(b.fitness)) {
            ASSERT_LE(a.fitness, b.fitness);
            if (a.fitness == b.fitness) {
                ASSERT_LE(a.age, b.age);
            }
        } else if (!std::isfinite(a.fitness) && !std::isfinite(b.fitness)) {
            ASSERT_LE(a.age, b.age);  // NaN and infinities interleave by age
        }
    }
    // age_before ignores fitness. Age 1 comes before age 2 despite a fitness of 9 against 0, and
    // equal ages put neither first.
    EXPECT_TRUE(evo::age_before(Ind{0, 9.0, 1}, Ind{0, 0.0, 2}));
    EXPECT_FALSE(evo::age_before(Ind{0, 0.0, 2}, Ind{0, 9.0, 2}));
}

TEST(Individual, PredictorGenomeDefaultsAndEquality) {
    const evo::Individual<evo::Predictor> p;
    EXPECT_TRUE(p.encoding.empty());
    // A new individual starts at +infinity, the failure value, until it is scored.
    EXPECT_EQ(p.fitness, inf);
    EXPECT_EQ(p.age, 0);
    evo::Predictor a, b;
    a.records = {{1, {2, 3, 4, 5}}, {0, {0, 0, 0, 0}}};
    b = a;
    EXPECT_EQ(a, b);
    // Changing a single row, and separately a single series, breaks equality, so == compares both
    // fields of each record.
    b.records[0].rows[3] = 6;
    EXPECT_NE(a, b);
    b = a;
    b.records[1].series = 2;
    EXPECT_NE(a, b);
}

}  // namespace
