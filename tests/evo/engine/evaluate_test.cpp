/*
 * Tests the evaluation layer: which metric an island uses, how predictor records expand into row
 * references, plain scoring on a predictor's training rows, random tuning of live constants, front
 * metrics on validation data, and infinity scores for malformed input. The helpers build shared
 * fixtures: an exact line as training data, an 8-record predictor over both series, and a
 * two-constant affine program. Tuning is checked by replaying its expected random draws on a copy
 * of the generator and requiring both generators to end equal, so the draw order is part of what
 * is tested.
 */
#include "evo/engine/evaluate.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/solution_complexity.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/metrics_fixture.hpp"
#include "evo/settings/settings.hpp"

namespace {

using namespace metrics_test;
namespace op = math::op;

// Serves as the worst score for malformed input and as a base that any finite score beats.
constexpr double inf = std::numeric_limits<double>::infinity();

/// y = 1 + 2x on 12 rows of one series and 6 of another; validation data
/// shifted by 1.
evo::Settings line_settings(int metric = evo::metric::mean_squared_error) {
    Series a, b;
    for (int i = 0; i < 12; ++i) {
        // Series a spans x = -1 to 1.75 in steps of 0.25, for example i = 4 gives x = 0 and y = 1,
        // so a correct affine(1, 2) has zero training error.
        a.x.push_back(0.25 * i - 1);
        a.y.push_back(1 + 2 * a.x.back());
    }
    for (int i = 0; i < 6; ++i) {
        b.x.push_back(0.5 * i);
        b.y.push_back(1 + 2 * b.x.back());
    }
    evo::Settings s = make_settings({a, b});
    Series va = a;
    // The validation copy is raised by 1, so the exact line misses each validation row by exactly
    // 1.
    for (double& y : va.y) y += 1;
    s.validation_data = make_data({va});
    s.fitness_metric = metric;
    return s;
}

/// 8 records, rows of both series.
evo::Individual<evo::Predictor> predictor() {
    evo::Individual<evo::Predictor> p;
    for (int k = 0; k < 8; ++k) {
        evo::predictor_row r;
        r.series = k % 2;
        // Rows wrap at the length of their own series (6 rows for odd k, 12 for even), keeping
        // every index in range; for example k = 3, j = 1 gives 15 % 6 = 3.
        for (int j = 0; j < 4; ++j) r.rows[j] = (k * 4 + j * 3) % (k % 2 ? 6 : 12);
        p.encoding.records.push_back(r);
    }
    return p;
}

/// f0(x) = c0 + x * c1.
evo::Solution affine(double c0, double c1) {
    // Operand indices refer to earlier instructions: op 3 multiplies ops 1 and 2, and op 4 adds
    // ops 0 and 3. The live constants therefore sit at instructions 0 and 2, which replay() relies
    // on.
    return evo::Solution({math::Bytecode({num(c0), var(0), num(c1), ins(op::multiply, 1, 2), ins(op::add, 0, 3)})});
}

double constant(const evo::Solution& s, std::size_t equation, std::size_t instruction) {
    // Only meaningful when that instruction is a constant.
    return s.equations[equation].ops[instruction].op.real;
}

TEST(Evaluate, IslandRule) {
    const struct { int metric, island, expected; } cases[] = {
        {1, 0, 1},  {1, 1, 0},   {5, 5, 0},   {5, 9, 0},   {5, 2, 5},   {5, 3, 5},   {5, 4, 5},
        {5, -3, 5}, {5, -1, 5},  {5, -7, 5},  {10, 1, 10}, {11, 5, 11}, {12, 1, 12}, {13, 1, 13},
        {14, 1, 0}, {9, 1, 0},   {16, 13, 0}, {0, 1, 0},   {42, 1, 0},  {42, 2, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.metric) + " on island " + std::to_string(c.island));
        EXPECT_EQ(evo::island_metric(c.metric, c.island), c.expected);
    }
}

TEST(Evaluate, PredictorRowsRecordByRecord) {
    evo::Predictor p;
    p.records.push_back({2, {5, 6, 7, 8}});
    p.records.push_back({0, {1, 0, 3, 2}});
    // The vector starts with 3 stale entries, so the size check shows the call replaces the
    // contents instead of appending. Each record contributes its four rows in order.
    std::vector<math::Row_ref> rows(3);
    evo::predictor_row_refs(p, rows);
    ASSERT_EQ(rows.size(), 8u);
    const int expected[8][2] = {{2, 5}, {2, 6}, {2, 7}, {2, 8}, {0, 1}, {0, 0}, {0, 3}, {0, 2}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rows[std::size_t(i)].series, expected[i][0]);
        EXPECT_EQ(rows[std::size_t(i)].row, expected[i][1]);
    }
}

TEST(Evaluate, PlainMetricIsTheIslandsMetricOnThePredictorsTrainingRows) {
    evo::Settings s = line_settings(evo::metric::mean_squared_error);
    // A far-off validation point would change the result if plain_metric read validation data.
    s.validation_data = make_data({Series{{0}, {100}, {}}});
    const auto p = predictor();
    const evo::Solution sol = affine(0.5, 2.5);
    std::vector<math::Row_ref> rows;
    evo::predictor_row_refs(p.encoding, rows);
    const double mse = evo::evaluate_metric(1, sol.equations, rows, s.training_data, s);
    const double mae = evo::evaluate_metric(0, sol.equations, rows, s.training_data, s);
    // The two metrics must differ, otherwise the island choice below could not be observed.
    ASSERT_NE(mse, mae);
    const auto before = s.evaluations.value();
    EXPECT_EQ(evo::plain_metric(sol, evo::Step_context{s, p, 0}), mse);
    // 32 evaluations is 8 records times 4 rows, one pass.
    EXPECT_EQ(s.evaluations.value() - before, 32);
    EXPECT_EQ(evo::plain_metric(sol, evo::Step_context{s, p, 5}), mae);
    EXPECT_EQ(evo::plain_metric(sol, p.encoding, s, 2), mse);
    // No records: nothing measured.
    EXPECT_EQ(evo::plain_metric(sol, evo::Predictor{}, s, 0), inf);
}

TEST(Evaluate, WithoutLiveConstantsReturnsThePlainValueAndChangesNothing) {
    evo::Settings s = line_settings();
    const auto p = predictor();
    const evo::Solution cases[] = {
        evo::Solution({math::Bytecode({var(0), var(0), ins(op::add, 0, 1)})}),
        // The constant is dead: the program's value is the variable.
        evo::Solution({math::Bytecode({num(3), var(0)})}),
        evo::Solution({math::Bytecode()}),
        evo::Solution(),
    };
    for (const evo::Solution& original : cases) {
        evo::Solution sol = original;
        kel::Rand48 rng(77);
        // This copy lets the test prove that no random draws happen when there is nothing to tune.
        const kel::Rand48 untouched = rng;
        const double plain = evo::plain_metric(sol, evo::Step_context{s, p, 0});
        const auto before = s.evaluations.value();
        EXPECT_EQ(evo::evaluate(sol, rng, evo::Step_context{s, p, 0}), plain);
        // Only the single plain pass of 32 evaluations runs.
        EXPECT_EQ(s.evaluations.value() - before, 32);
        EXPECT_EQ(rng, untouched);
        EXPECT_EQ(sol, original);
    }
}

/// The tuning step from its draws, replayed on a copy of the generator.
struct Expected_step {
    bool one = false;
    evo::Solution moved;
};

Expected_step replay(const evo::Solution& s, kel::Rand48& g) {
    // Both constants of affine() are live: instructions 0 and 2.
    const std::size_t at[2] = {0, 2};
    // The first bit chooses between moving one constant and nudging all of them.
    Expected_step e{g.bit(), s};
    if (e.one) {
        const std::size_t k = at[g.uniform_int(0, 1)];
        double& v = e.moved.equations[0].ops[k].op.real;
        // A second bit picks either an additive shift in ±0.1 or a scale factor from 0.5 to 2.
        v = g.bit() ? v + g.uniform_real(-0.1, 0.1) : v * g.uniform_real(0.5, 2.0);
    } else {
        for (std::size_t k : at) e.moved.equations[0].ops[k].op.real += g.uniform_real(-0.01, 0.01);
    }
    return e;
}

TEST(Evaluate, TuningKeepsImprovementsAndRevertsOtherwise) {
    evo::Settings s = line_settings();
    const auto p = predictor();
    int kept[2] = {0, 0}, reverted[2] = {0, 0};
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const evo::Solution start = affine(0.9, 2.05);
        evo::Solution sol = start;
        kel::Rand48 rng(seed), g(seed);
        const double base = evo::plain_metric(sol, evo::Step_context{s, p, 0});
        const Expected_step e = replay(start, g);
        const double moved = evo::plain_metric(e.moved, evo::Step_context{s, p, 0});
        // A single-constant move is kept on a tie, while the all-constants move needs a strict
        // gain. A non-finite score is never kept.
        const bool keep = std::isfinite(moved) && (e.one ? moved <= base : moved < base);

        const auto before = s.evaluations.value();
        const double got = evo::evaluate(sol, rng, evo::Step_context{s, p, 0});
        // 64 evaluations is the base pass plus the moved pass, 32 rows each.
        EXPECT_EQ(s.evaluations.value() - before, 64);
        EXPECT_EQ(rng, g);
        EXPECT_EQ(got, keep ? moved : base);
        EXPECT_EQ(sol, keep ? e.moved : start);
        // The equation is marked dirty whether the move stayed or was reverted.
        EXPECT_TRUE(sol.equations[0].dirty());
        (keep ? kept : reverted)[e.one ? 1 : 0] += 1;
    }
    // Across 300 seeds, each branch must both keep and revert at least once, so all four paths are
    // exercised.
    for (int branch = 0; branch < 2; ++branch) {
        EXPECT_GT(kept[branch], 0) << branch;
        EXPECT_GT(reverted[branch], 0) << branch;
    }
}

TEST(Evaluate, TuningAgainstFixedBases) {
    evo::Settings s = line_settings();
    const auto p = predictor();
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const evo::Solution start = affine(0.9, 2.05);
        // Nothing beats -1: every move is put back.
        evo::Solution sol = start;
        kel::Rand48 rng(seed);
        // With a base of -1 the move is undone and the base itself is returned.
        EXPECT_EQ(evo::tune_constants(sol, rng, evo::Step_context{s, p, 0}, -1.0), -1.0);
        EXPECT_EQ(sol, start);
        // Any finite value beats +infinity: every move stays.
        kel::Rand48 again(seed), g(seed);
        const Expected_step e = replay(start, g);
        const double got = evo::tune_constants(sol, again, evo::Step_context{s, p, 0}, inf);
        EXPECT_EQ(sol, e.moved);
        EXPECT_EQ(got, evo::plain_metric(e.moved, evo::Step_context{s, p, 0}));
    }
}

TEST(Evaluate, TuningTouchesTheFirstHundredLiveConstants) {
    evo::Settings s = line_settings();
    const auto p = predictor();
    // Equation 0: a dead constant, then c + c + ... (60 live constants);
    // equation 1: 60 more. Collection order: equation 0, then equation 1.
    auto chain = [](int n, double first) {
        math::Bytecode b({num(-5)});
        b.ops.push_back(num(first));
        for (int i = 1; i < n; ++i) {
            b.ops.push_back(num(first + i));
            // The add sums the running total at size-2 with the constant just pushed at size-1.
            // Constants land at indices 1, 2, 4, 6, …, 118, and the -5 at index 0 is never read.
            b.ops.push_back(ins(op::add, std::int32_t(b.ops.size() - 2), std::int32_t(b.ops.size() - 1)));
        }
        return b;
    };
    const evo::Solution start({chain(60, 1), chain(60, 100)});
    // Find a seed whose first bit picks the all-constants move.
    std::uint32_t seed = 1;
    while (kel::Rand48(seed).bit()) ++seed;
    evo::Solution sol = start;
    kel::Rand48 rng(seed), g(seed);
    g.bit();
    // Exactly 100 draws mark the cap. Equation 0's 60 constants come first, then 40 of equation
    // 1's, the 40th at index 78.
    for (int i = 0; i < 100; ++i) g.uniform_real(-0.01, 0.01);
    evo::tune_constants(sol, rng, evo::Step_context{s, p, 0}, inf);
    EXPECT_EQ(rng, g);
    int changed = 0;
    for (std::size_t e = 0; e < 2; ++e)
        for (std::size_t i = 0; i < start.equations[e].ops.size(); ++i) {
            if (start.equations[e].ops[i].op.id != op::constant) continue;
            const bool moved = constant(sol, e, i) != constant(start, e, i);
            changed += moved;
            if (i == 0) {
                EXPECT_FALSE(moved) << "dead constant of equation " << e;
            }
            // Constants past index 80 in equation 1 fall beyond the first 100 and must stay
            // unchanged.
            if (e == 1 && i > 80) {
                EXPECT_FALSE(moved) << "constant " << i << " of equation 1";
            }
        }
    EXPECT_EQ(changed, 100);
}

TEST(Evaluate, FrontMetricsUseValidationDataAndComplexity) {
    evo::Settings s = line_settings(evo::metric::mean_squared_error);
    const evo::Solution sol = affine(1, 2);
    // Element 0 is the metric on validation data and element 1 is the complexity.
    const auto m = evo::front_metrics(sol, s, 0);
    // Validation data is the line shifted by 1: squared error 1 everywhere.
    EXPECT_NEAR(m[0], 1, 1e-12);
    EXPECT_EQ(m[1], evo::solution_complexity(sol, s.target, s.context));
    EXPECT_EQ(m[1], evo::solution_complexity(sol, s));
    EXPECT_EQ(m[1], 5);
    // Island 1 uses metric 0, and |±1| is also 1.
    EXPECT_NEAR(evo::front_metrics(sol, s, 1)[0], 1, 1e-12);  // metric 0: |e| = 1 too
    // The training data lies exactly on the line, so the training error is zero.
    EXPECT_EQ(evo::training_metric(sol, s, 0), 0);
    EXPECT_TRUE(evo::equation_in_use(s, sol, 0));
    // The solution has a single equation, so index 1 is not in use.
    EXPECT_FALSE(evo::equation_in_use(s, sol, 1));
}

TEST(Evaluate, MalformedSolutionsAndPredictorsScoreWorst) {
    evo::Settings s = line_settings();
    evo::Individual<evo::Predictor> outside;
    outside.encoding.records.push_back({7, {0, 1, 2, 3}});
    // Series 7 does not exist. Row -1, row INT_MAX and row 12 all fall outside series 0's 12 rows.
    outside.encoding.records.push_back({0, {-1, 2147483647, 12, 0}});
    const evo::Solution good = affine(1, 2);
    kel::Rand48 rng;
    evo::Solution a = good;
    EXPECT_EQ(evo::evaluate(a, rng, evo::Step_context{s, outside, 0}), inf);
    // Operands 4 and 9 point past the end of the program and -3 is negative. Both evaluate and
    // front_metrics must score this program as infinity.
    evo::Solution forward({math::Bytecode({num(1), ins(op::add, 4, 9), ins(op::multiply, 0, -3)})});
    const auto p = predictor();
    EXPECT_EQ(evo::evaluate(forward, rng, evo::Step_context{s, p, 0}), inf);
    EXPECT_EQ(evo::front_metrics(forward, s, 0)[0], inf);
}

}  // namespace
