#include "evo/engine/polish.hpp"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "evo/engine/evaluate.hpp"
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
