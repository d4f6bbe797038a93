#include "evo/engine/polish.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "evo/engine/evaluate.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/parser.hpp"
#include "search_fixture.hpp"

namespace {

const double pi = 3.14159265358979323846;

// A solution of one program for the text, brought to the settings' length.
evo::Solution formula(const evo::Settings& s, const std::string& text) {
    evo::Solution out;
    out.equations.push_back(
        math::Bytecode::compile(math::parse_expression(text, s.context.function_context.at(0))));
    return out;
}

std::vector<double> live_constants(const evo::Solution& s) {
    std::vector<double> out;
    const math::Bytecode& p = s.equations[0];
    for (std::size_t i = 0; i < p.ops.size(); ++i)
        if (p.ops[i].op.id == math::op::constant && p.is_live(std::ptrdiff_t(i))) out.push_back(p.ops[i].op.real);
    return out;
}

// y = x0 / (4 pi x1^2) on [1, 5]^2.
search_test::Problem flux() {
    return {2, 1.0, 5.0, [](const std::vector<double>& x) { return x[0] / (4 * pi * x[1] * x[1]); }};
}

TEST(Polish, FitsTheConstantsOverEveryTrainingRow) {
    const search_test::Problem p = search_test::cubic();
    const auto s = p.settings(200);
    evo::Solution sol = formula(*s, "0.93*x*x*x + 1.08*x*x + x");
    const double before = evo::training_metric(sol, *s, 0);
    ASSERT_TRUE(evo::polish_constants(sol, *s));
    EXPECT_LT(evo::training_metric(sol, *s, 0), 1e-12);
    EXPECT_LT(evo::training_metric(sol, *s, 0), before);
    for (double c : live_constants(sol)) EXPECT_NEAR(c, 1.0, 1e-9);
    // Nothing left to gain: the fit is not kept a second time.
    EXPECT_FALSE(evo::polish_constants(sol, *s));
}

// The islands' fit: on the few rows given, by the island's own metric.
TEST(Polish, AnIslandFitsConstantsOnItsRowsAndKeepsOnlyAGain) {
    const search_test::Problem p = search_test::cubic();
    const auto s = p.settings(200);
    std::vector<math::Row_ref> rows;
    for (int r = 0; r < 12; ++r) rows.push_back(math::Row_ref{0, r * 7});
    const auto on_rows = [&](const evo::Solution& sol, int island) {
        return evo::evaluate_metric(evo::island_metric(s->fitness_metric, island), sol.equations, rows,
                                    s->training_data, *s);
    };
    for (int island : {0, 1}) {
        SCOPED_TRACE(island);
        evo::Solution sol = formula(*s, "0.93*x*x*x + 1.08*x*x + 0.9*x");
        const double before = on_rows(sol, island);
        const double after = evo::fit_constants_on_rows(sol, rows, *s, island, before);
        EXPECT_LT(after, 1e-3 * before);
        EXPECT_EQ(after, on_rows(sol, island));
        for (double c : live_constants(sol)) EXPECT_NEAR(c, 1.0, 1e-6);
        // Nothing left to gain: the member and its fitness stay as they are.
        const std::vector<double> fitted = live_constants(sol);
        EXPECT_EQ(evo::fit_constants_on_rows(sol, rows, *s, island, after), after);
        EXPECT_EQ(live_constants(sol), fitted);
    }
    // Fewer than two rows a constant: the fit would only thread the rows.
    evo::Solution sol = formula(*s, "0.93*x*x*x + 1.08*x*x + 0.9*x");
    const std::vector<math::Row_ref> few(rows.begin(), rows.begin() + 5);
    EXPECT_EQ(evo::fit_constants_on_rows(sol, few, *s, 0, 0.5), 0.5);
    EXPECT_EQ(live_constants(sol), (std::vector<double>{0.93, 1.08, 0.9}));
}

// A formula chosen on some rows and fitted again on more: constants at a
// simple value were settled there by a snap and stay; the others move to
// their least-squares values.
TEST(Polish, RefittingLeavesConstantsAtSimpleValues) {
    struct Case {
        const char* name;
        double square;        // the data's factor of x^2
        const char* text;     // the candidate
        bool held;            // the factor stays as it was
    };
    for (const Case& c : {Case{"both free", 0.75, "0.71*x*x + 2.31*x", false},
                          Case{"a snapped factor stays", 0.8, "0.75*x*x + 2.31*x", true}}) {
        SCOPED_TRACE(c.name);
        const search_test::Problem p{1, -2.0, 2.0,
                                     [sq = c.square](const std::vector<double>& x) {
                                         return sq * x[0] * x[0] + 2.4137 * x[0];
                                     }};
        const auto s = p.settings(200);
        evo::Solution sol = formula(*s, c.text);
        const double before = evo::training_metric(sol, *s, 0);
        ASSERT_TRUE(evo::refit_free_constants(sol, *s));
        EXPECT_LT(evo::training_metric(sol, *s, 0), before);
        std::vector<double> after = live_constants(sol);
        ASSERT_EQ(after.size(), 2u);
        std::sort(after.begin(), after.end());
        if (c.held) {
            EXPECT_EQ(after[0], 0.75);
        } else {
            EXPECT_NEAR(after[0], 0.75, 1e-9);
            EXPECT_NEAR(after[1], 2.4137, 1e-9);
        }
    }
}

TEST(Polish, SnapsConstantsToTheSimpleValuesTheyStandFor) {
    const search_test::Problem p = flux();
    const auto s = p.settings(1000);
    // 1/(4 pi) as the double fit would leave it, a little off.
    evo::Solution sol = formula(*s, "0.07957747154594*x0/(x1*x1)");
    kel::Rand48 rng(1);
    ASSERT_TRUE(evo::snap_constants(sol, rng, *s));
    const std::vector<double> c = live_constants(sol);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(c[0], 1 / (4 * pi), 1e-17);
    EXPECT_LE(evo::training_metric(sol, *s, 0), 1e-15);
}

TEST(Polish, DropsNoiseTermsAndKeepsConstantsThatMatter) {
    const search_test::Problem p = search_test::cubic();
    const auto s = p.settings(200);
    const struct {
        const char* text;
        double complexity_drop;  // at least
        bool snaps;
    } cases[] = {
        // The noise factor snaps to 0 and its term goes with it.
        {"x*x*x + x*x + x + 3e-13*cos(x)", 1, true},
        // Every constant here is needed: none may move.
        {"1.3*x*x*x + x*x + 0.7*x", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        evo::Solution sol = formula(*s, c.text);
        const double complexity = evo::solution_complexity(sol, *s);
        const double error = evo::training_metric(sol, *s, 0);
        kel::Rand48 rng(2);
        EXPECT_EQ(evo::snap_constants(sol, rng, *s), c.snaps);
        EXPECT_LE(evo::solution_complexity(sol, *s), complexity - c.complexity_drop);
        EXPECT_LE(evo::training_metric(sol, *s, 0), std::max(error * (1 + 1e-9), 1e-12));
    }
}

// 11/3 and 3/11 each snap, and folding them leaves 0.9999999999999999: the
// product snaps too, so no factor a rounding away from 1 is left.
TEST(Polish, ConstantsFoldedAfterSnappingAreSnappedAgain) {
    const search_test::Problem p = search_test::cubic();
    const auto s = p.settings(200);
    ASSERT_NE(11.0 / 3 * (3.0 / 11), 1.0);
    evo::Solution sol = formula(*s, "3.66666666667*(0.272727272727*x*x*x) + x*x + x");
    kel::Rand48 rng(4);
    ASSERT_TRUE(evo::snap_constants(sol, rng, *s));
    for (double c : live_constants(sol)) EXPECT_EQ(c, std::round(c)) << c;
    const evo::Solution exact = formula(*s, "x*x*x + x*x + x");
    EXPECT_LE(evo::solution_complexity(sol, *s), evo::solution_complexity(exact, *s));
    // Within the rows' rounding of the exact formula.
    EXPECT_LE(evo::training_metric(sol, *s, 0), 1e-12);
}

// A product of sums whose factors are a rounding away from 1, as the
// islands left it: expanded it would be the sextic's six powers
// (complexity 41), so the snapped program keeps its shape and stays as
// simple as the candidate, which it then beats on the front.
TEST(Polish, SnappingNeverMakesACandidateMoreComplex) {
    const search_test::Problem p{1, -1.0, 1.0, [](const std::vector<double>& v) {
                                     const double x = v[0];
                                     return x + x * x + x * x * x + x * x * x * x + x * x * x * x * x +
                                            x * x * x * x * x * x;
                                 }};
    const auto s = p.settings(20);
    evo::Solution sol = formula(*s,
                                "0.99999999999998712*x*x + 0.99999999999999079*x + "
                                "0.99999999999999079*x*(0.99999999999998712*x*x + 0.99999999999999079*x)*"
                                "(0.99999999999999079*x + x - x + x*x*x)");
    const double complexity = evo::solution_complexity(sol, *s);
    const double error = evo::training_metric(sol, *s, 0);
    kel::Rand48 rng(5);
    evo::refine_candidate(sol, rng, *s);
    EXPECT_LE(evo::solution_complexity(sol, *s), complexity);
    EXPECT_LT(evo::training_metric(sol, *s, 0), error);
    for (double c : live_constants(sol)) EXPECT_EQ(c, std::round(c)) << c;
}

// y = formula + noise of `level` times the spread (standard deviation) of
// the formula's values over the rows, drawn from `seed`.
search_test::Problem noisy(const search_test::Problem& clean, double level, int rows, std::uint32_t seed) {
    const math::Data_set d = clean.data(rows, seed);
    const auto& y = d.series[0].x[clean.inputs];
    double sum = 0, sum2 = 0;
    for (int r = 0; r < rows; ++r) {
        sum += y[r];
        sum2 += y[r] * y[r];
    }
    const double spread = std::sqrt(std::max(sum2 / rows - (sum / rows) * (sum / rows), 0.0));
    auto rng = std::make_shared<kel::Rand48>(seed + 1000);
    search_test::Problem out = clean;
    out.formula = [clean, rng, sd = level * spread](const std::vector<double>& x) {
        return clean.formula(x) + rng->normal(0, sd);
    };
    return out;
}

struct Law {
    const char* text;  // the formula with the true constants, as a candidate
    search_test::Problem problem;
};

// Formulas whose constants are no simple values: any snap on noisy data of
// them invents a structure.
std::vector<Law> plain_laws() {
    return {
        {"2.4137*x0*x1 - 1.3819*x1",
         {2, -2.0, 2.0, [](const std::vector<double>& x) { return 2.4137 * x[0] * x[1] - 1.3819 * x[1]; }}},
        {"0.7312*exp(0.5537*x0) + 1.8862*x1",
         {2, -1.0, 2.0, [](const std::vector<double>& x) { return 0.7312 * std::exp(0.5537 * x[0]) + 1.8862 * x[1]; }}},
        {"3.1721*x0/(x1 + 1.2417)",
         {2, 0.5, 3.0, [](const std::vector<double>& x) { return 3.1721 * x[0] / (x[1] + 1.2417); }}},
        {"1.6373*sin(2.1964*x0) + 0.4471*x0*x0",
         {1, -2.0, 2.0, [](const std::vector<double>& x) { return 1.6373 * std::sin(2.1964 * x[0]) + 0.4471 * x[0] * x[0]; }}},
    };
}

std::string names(const std::vector<double>& c) {
    std::string out;
    for (double v : c) out += std::to_string(v) + " ";
    return out;
}

// Noise of 0.1% and 1% of the target's spread, metrics 0 and 1, three draws
// each: the polished constants stay as fitted. The grid of simple values is
// dense enough that a test against the error alone lets many of them in.
TEST(Polish, NoisyDataSnapNothing) {
    for (const Law& law : plain_laws())
        for (double level : {0.001, 0.01})
            for (int metric : {0, 1})
                for (std::uint32_t seed : {1u, 2u, 3u}) {
                    SCOPED_TRACE(std::string(law.text) + " noise " + std::to_string(level) + " metric " +
                                 std::to_string(metric) + " seed " + std::to_string(seed));
                    const auto s = noisy(law.problem, level, 1000, seed).settings(1000, seed);
                    s->fitness_metric = metric;
                    evo::Solution sol = formula(*s, law.text);
                    evo::polish_constants(sol, *s);
                    const std::vector<double> fitted = live_constants(sol);
                    kel::Rand48 rng(seed);
                    EXPECT_FALSE(evo::snap_constants(sol, rng, *s)) << names(fitted) << "-> " << names(live_constants(sol));
                }
}

// An approximation of exact data: its constants carry the error of what it
// leaves out, so 2.98 stays, though 3 is near and the data are exact.
TEST(Polish, AnApproximationKeepsItsFittedConstants) {
    const search_test::Problem p{2, -4.0, 4.0,
                                 [](const std::vector<double>& x) { return x[0] * x[0] + 3 * x[1]; }};
    for (int metric : {0, 1}) {
        const auto s = p.settings(200);
        s->fitness_metric = metric;
        evo::Solution sol = formula(*s, "5.3 + 2.98*x1");
        evo::polish_constants(sol, *s);
        const std::vector<double> fitted = live_constants(sol);
        kel::Rand48 rng(1);
        EXPECT_FALSE(evo::snap_constants(sol, rng, *s)) << names(fitted) << "-> " << names(live_constants(sol));
    }
}

// Exact data, in double precision and rounded to single precision as the
// Public API sends them: constants a fit leaves a little off their simple
// values snap to them.
TEST(Polish, ExactDataSnapToTheSimpleValues) {
    const struct {
        const char* text;
        std::vector<double> exact;  // what each constant snaps to
        search_test::Problem problem;
    } cases[] = {
        {"2.50000000012*x0*x1 - 1.49999999993*x1", {2.5, -1.5, 1.5},
         {2, -2.0, 2.0, [](const std::vector<double>& x) { return 2.5 * x[0] * x[1] - 1.5 * x[1]; }}},
        {"2.4999999*x0*x1 - 1.5000001*x1", {2.5, -1.5, 1.5},
         {2, -2.0, 2.0,
          [](const std::vector<double>& x) { return double(float(2.5 * x[0] * x[1] - 1.5 * x[1])); }}},
        {"0.0795774715*x0/(x1*x1)", {1 / (4 * pi)}, flux()},
        {"0.33333334*x0*x0 + 1.99999998*x1", {1.0 / 3, 2},
         {2, -1.0, 1.0, [](const std::vector<double>& x) { return double(float(x[0] * x[0] / 3 + 2 * x[1])); }}},
    };
    for (const auto& c : cases)
        for (int metric : {0, 1}) {
            SCOPED_TRACE(std::string(c.text) + " metric " + std::to_string(metric));
            const auto s = c.problem.settings(1000);
            s->fitness_metric = metric;
            evo::Solution sol = formula(*s, c.text);
            kel::Rand48 rng(1);
            EXPECT_TRUE(evo::snap_constants(sol, rng, *s));
            const std::vector<double> got = live_constants(sol);
            EXPECT_FALSE(got.empty());
            for (double v : got)
                EXPECT_TRUE(std::any_of(c.exact.begin(), c.exact.end(),
                                        [&](double w) { return std::fabs(v - w) <= 1e-15 * std::fabs(w); }))
                    << names(got);
        }
}

TEST(Polish, ThePropertyTurnsSnappingOff) {
    const search_test::Problem p = search_test::cubic();
    auto s = p.settings(200);
    const evo::Solution noisy = formula(*s, "x*x*x + x*x + x + 3e-13*cos(x)");
    const double complexity = evo::solution_complexity(noisy, *s);
    s->properties.put("solutions.snap_constants", "false");
    evo::Solution off = noisy;
    kel::Rand48 rng(3);
    evo::refine_candidate(off, rng, *s);
    EXPECT_EQ(evo::solution_complexity(off, *s), complexity);
    s->properties.put("solutions.snap_constants", "true");
    evo::Solution on = noisy;
    evo::refine_candidate(on, rng, *s);
    EXPECT_LT(evo::solution_complexity(on, *s), complexity);
}

}  // namespace
