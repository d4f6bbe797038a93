// The variation operators case by case: draws for a position, random
// solutions, crossover, the steps of the mutation, repair, simplification,
// the linear refit and the constant-tuning calls.

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/solution_complexity.hpp"
#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/engine/variation_fixture.hpp"
#include "evo/engine/variation_steps.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator_block.hpp"

namespace {

using namespace variation_test;
using evo::Solution;

// A quiet NaN, used to blank one data cell in the refit tests.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/// The first seed whose generator satisfies `wanted` (which may draw from it).
template <class Wanted>
std::uint32_t find_seed(Wanted wanted) {
    // Tries seeds 1 to 199999, each with a fresh generator. Callers rebuild the generator from the
    // returned seed, so the draws that `wanted` takes do not matter.
    for (std::uint32_t seed = 1; seed < 200000; ++seed) {
        kel::Rand48 g(seed);
        if (wanted(g)) return seed;
    }
    // ADD_FAILURE does not stop the test, so a fallback seed of 1 is returned.
    ADD_FAILURE() << "no seed found";
    return 1;
}

/// The program's value at every row of the first training series, its
/// variables reading the data columns (the fixture's calls pass x0, x1 as
/// they are).
std::vector<double> values(const Bytecode& p, const evo::Settings& s) {
    // Only the first training series is evaluated, one value per row.
    const int rows = s.training_data.series[0].rows();
    std::vector<double> out(static_cast<std::size_t>(rows));
    math::Block_evaluator ev;
    // Evaluates over rows 0 up to `rows` of the first series, using function 0's context.
    ev.evaluate_program(p, s.training_data, math::Row_span::range(0, 0, std::size_t(rows)),
                        s.context.function_context[0], out.data());
    return out;
}

// ---- Draws --------------------------------------------------------------------------

TEST(Variation_draws, OperatorsFitTheirPosition) {
    math::Context all;  // an empty list stands for every operator
    // Two inputs, so variable draws are possible here.
    all.num_inputs = 2;
    math::Context no_inputs;
    no_inputs.num_inputs = 0;
    kel::Rand48 rng(3);
    // Cycles positions 0 to 4. An operator at position i may need at most i arguments, because
    // arguments can only name earlier registers.
    for (int n = 0; n < 20000; ++n) {
        const int i = n % 5;
        const int id = evo::random_operator(rng, evo::function_ops(all), i);
        ASSERT_LE(op::min_args(id), i);
        // Any drawn operator must be allowed as argument 0 of an add.
        ASSERT_TRUE(evo::nesting_allowed(op::add, 0, id, true)) << op::op_name(id);
        ASSERT_FALSE(id >= op::custom0_ && id <= op::custom3_);
        // A context with no inputs must never yield a variable.
        ASSERT_NE(evo::random_operator(rng, evo::function_ops(no_inputs), i), op::variable);
        const int m = evo::random_mutation_operator(rng, evo::function_ops(all), i);
        // Below position 3 the mutation draw gives only leaves. The next test shows that from
        // position 3 on it mostly draws operators with arguments.
        if (i < 3) {
            ASSERT_EQ(op::min_args(m), 0) << op::op_name(m);
        }
    }
    // A list without leaves has nothing for position 0: the draw ends with a
    // leaf instead of looping.
    math::Context leafless;
    // This list has only add (two arguments) and sin (one argument), so no listed operator fits
    // position 0.
    leafless.num_inputs = 1;
    leafless.ops = {op::add, op::sin};
    EXPECT_EQ(evo::random_operator(rng, evo::function_ops(leafless), 0), op::variable);
    // At position 1, sin fits but add does not, so sin is the only possible draw.
    EXPECT_EQ(evo::random_mutation_operator(rng, evo::function_ops(leafless), 1), op::sin);
    leafless.num_inputs = 0;
    // With no inputs, the fallback leaf becomes a constant instead of a variable.
    EXPECT_EQ(evo::random_operator(rng, evo::function_ops(leafless), 0), op::constant);
}

// At position 5 about a fifth of mutation draws must be leaves. The tolerance of 0.015 suits 20000
// draws.
TEST(Variation_draws, AMutationOperatorHasArgumentsFourTimesInFiveFromPositionThree) {
    const evo::Settings s = one_function(default_ops());
    const evo::Function_ops f = evo::function_ops(s, 0);
    kel::Rand48 rng(11);
    int leaves = 0;
    constexpr int n = 20000;
    for (int k = 0; k < n; ++k) leaves += op::min_args(evo::random_mutation_operator(rng, f, 5)) == 0;
    EXPECT_NEAR(double(leaves) / n, 0.2, 0.015);
    math::Context leaves_only;
    leaves_only.num_inputs = 1;
    leaves_only.ops = {op::constant, op::variable};
    // A list made only of leaves has nothing else to give, even at position 9.
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(op::min_args(evo::random_mutation_operator(rng, evo::function_ops(leaves_only), 9)), 0);
}

// The draw order is operator, real from Cauchy(0, 20), integer from a second Cauchy rounded half
// up, input index in [0, 1], misc index, then the registers. A copied generator replays that
// order.
TEST(Variation_draws, ARandomInstructionDrawsItsFieldsInOrder) {
    const evo::Settings s = one_function(default_ops());
    const evo::Function_ops f = evo::function_ops(s, 0);
    for (std::ptrdiff_t i = 0; i < 6; ++i) {
        kel::Rand48 rng(40 + std::uint32_t(i));
        kel::Rand48 g = rng;
        const RegisterOp got = evo::random_instruction(rng, f, i);
        EXPECT_EQ(got.op.id, evo::random_operator(g, f, i));
        EXPECT_EQ(got.op.real, g.cauchy(0, 20));
        EXPECT_EQ(got.op.integer, evo::integer_field(std::floor(g.cauchy(0, 20) + 0.5)));
        EXPECT_EQ(got.op.x_index, g.uniform_int(0, 1));
        EXPECT_EQ(got.op.misc_index, g.uniform_int(0, 1073741823));
        // Registers are drawn in [0, i) only when i > 1. For example, i = 3 gives g() % 3, one of
        // 0, 1, 2. At i = 0 or 1 nothing is drawn and all three stay 0.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got.r[k], i > 1 ? std::int32_t(g() % std::uint32_t(i)) : 0);
        // Equal generators show that exactly the replayed draws were taken, no more and no fewer.
        EXPECT_EQ(rng, g);
    }
}

// Starting from 2147483646 with real 0.5, or from -2147483647 with real -0.5, the result must
// never be INT32_MAX or INT32_MIN, across 2999 seeds.
TEST(Variation_draws, IntegerMovesNeverEndAtTheLimits) {
    std::set<std::int32_t> seen;
    for (std::uint32_t seed = 1; seed < 3000; ++seed) {
        kel::Rand48 rng(seed);
        const std::int32_t v = evo::mutate_integer(rng, 2147483646, 0.5);
        ASSERT_NE(v, 2147483647);
        ASSERT_NE(v, std::numeric_limits<std::int32_t>::min());
        seen.insert(v);
        kel::Rand48 low(seed);
        const std::int32_t w = evo::mutate_integer(low, -2147483647, -0.5);
        ASSERT_NE(w, std::numeric_limits<std::int32_t>::min());
    }
    // Plus 1 and plus 2 would reach or pass the limit: both leave 0.
    EXPECT_TRUE(seen.count(0));
    // The moves by minus 1 and minus 2 must both appear: 2147483645 and 2147483644.
    EXPECT_TRUE(seen.count(2147483645));
    EXPECT_TRUE(seen.count(2147483644));
    EXPECT_TRUE(seen.count(1));  // the real 0.5 rounded away from zero
    // A real beyond the range rounds to 0, as does NaN.
    for (std::uint32_t seed = 1; seed < 200; ++seed) {
        kel::Rand48 rng(seed);
        // The real 2147483647.0 lies beyond the range the rounded value may take.
        const std::int32_t v = evo::mutate_integer(rng, 5, 2147483647.0);
        kel::Rand48 again(seed);
        // The test treats a first draw of 2 modulo 3 as the case that uses the real, and expects 0
        // there.
        const bool rounded = again() % 3 == 2;
        if (rounded) {
            EXPECT_EQ(v, 0);
        }
    }
}

// With probability 0 no mutation fires, yet the instruction pass still resets the integer
// INT32_MAX and the misc index INT32_MIN to 0. A second pass finds nothing left to change and
// reports false.
TEST(Variation_draws, TheInstructionPassTurnsLimitValuesIntoZero) {
    const evo::Settings s = one_function({op::integer, op::variable, op::add});
    Bytecode p({whole(2147483647), var(0), ins(op::add, 0, 1)});
    p.ops[1].op.misc_index = std::numeric_limits<std::int32_t>::min();
    kel::Rand48 rng(1);
    // Probability 0, so resetting the limit values is the only change this pass can make.
    EXPECT_TRUE(evo::mutate_instructions(p, evo::function_ops(s, 0), 0.0, rng));
    EXPECT_EQ(p.ops[0].op.integer, 0);
    EXPECT_EQ(p.ops[1].op.misc_index, 0);
    EXPECT_FALSE(evo::mutate_instructions(p, evo::function_ops(s, 0), 0.0, rng));
}

// Grows a 5-instruction program to 12 by filling in front, and expects every row value to stay
// exactly the same.
TEST(Variation_draws, FillingInFrontKeepsTheValue) {
    const evo::Settings s = one_function(default_ops());
    Bytecode p({var(0), var(1), ins(op::multiply, 0, 1), num(2), ins(op::add, 2, 3)});
    const std::vector<double> before = values(p, s);
    kel::Rand48 rng(5);
    ASSERT_TRUE(evo::fit_length(p, 12, rng, evo::function_ops(s, 0)));
    ASSERT_EQ(p.size(), 12u);
    EXPECT_TRUE(p.well_formed());
    EXPECT_EQ(values(p, s), before);
    // Too long even when simplified: left simplified, reported.
    Bytecode long_one({var(0), var(1), ins(op::multiply, 0, 1), num(2), ins(op::add, 2, 3)});
    EXPECT_FALSE(evo::fit_length(long_one, 4, rng, evo::function_ops(s, 0)));
    EXPECT_EQ(long_one.size(), 5u);
}

// ---- Random solutions ---------------------------------------------------------------

TEST(Variation_random, AFunctionWithoutInputsIsANumber) {
    // The target is y = f0(x0) + f1(). Function 1 takes no inputs.
    const Expression target = equation(x(2), Expression(op::add, call(0, {x(0)}), call(1, {})));
    // Constants enabled, integers not: one constant.
    {
        // Function 1 has the default list and no inputs, so every instruction of its program must
        // be a constant.
        const evo::Settings s = make_settings(target, {{default_ops(), 1}, {default_ops(), 0}}, line_data(16));
        kel::Rand48 rng(9);
        for (int n = 0; n < 50; ++n) {
            const Solution sol = evo::random_solution(rng, s);
            ASSERT_EQ(sol.equations.size(), 2u);
            for (const RegisterOp& r : sol.equations[1].ops) ASSERT_EQ(r.op.id, op::constant);
        }
    }
    // Integers and divide without constants: an integer, or a ratio of two.
    {
        // This list has integers and divide but no real constant.
        const std::vector<op::OP_ID> ints = {op::integer, op::variable, op::add, op::divide};
        const evo::Settings s = make_settings(target, {{ints, 1}, {ints, 0}}, line_data(16));
        kel::Rand48 rng(9);
        int ratios = 0, integers = 0;
        for (int n = 0; n < 400; ++n) {
            const Bytecode p = evo::random_solution(rng, s).equations[1];
            const RegisterOp& last = p.ops.back();
            // A ratio has integers in registers 0 and 1 divided by the last instruction. Any other
            // program must be integers only.
            if (last.op.id == op::divide) {
                ++ratios;
                EXPECT_EQ(last.r[0], 0);
                EXPECT_EQ(last.r[1], 1);
                EXPECT_EQ(p.ops[0].op.id, op::integer);
                EXPECT_EQ(p.ops[1].op.id, op::integer);
            } else {
                ++integers;
                for (const RegisterOp& r : p.ops) ASSERT_EQ(r.op.id, op::integer);
            }
        }
        // About a fifth of 400 draws should be ratios, within 0.06.
        EXPECT_NEAR(ratios / 400.0, 0.2, 0.06);
        EXPECT_GT(integers, 0);
    }
}

// Where a normalisation block (-iqm, x_v, add, 1/iqr, multiply) sits, or -1.
int normalisation_block(const Bytecode& p, const math::Data_set& data) {
    // Scans each window of six instructions. The block sits at at+1 to at+5 and computes (x - iqm)
    // * (1 / iqr), wired through registers at+1 to at+4. The return value is `at`, one place
    // before the block.
    for (std::size_t at = 0; at + 5 < p.size(); ++at) {
        const auto& o = p.ops;
        const std::int32_t a = std::int32_t(at);
        if (o[at + 1].op.id != op::constant || o[at + 2].op.id != op::variable || o[at + 3].op.id != op::add ||
            o[at + 4].op.id != op::constant || o[at + 5].op.id != op::multiply)
            continue;
        if (o[at + 3].r[0] != a + 1 || o[at + 3].r[1] != a + 2 || o[at + 5].r[0] != a + 4 || o[at + 5].r[1] != a + 3)
            continue;
        // Accepts the iqm and iqr of any data column, compared exactly. The variable index itself
        // is not checked against the column.
        for (const math::Data_stats& st : data.x_stats)
            if (o[at + 1].op.real == -st.iqm && o[at + 4].op.real == 1 / st.iqr) return int(at);
    }
    return -1;
}

// At length 32 about half of 400 random programs hold a normalisation block, within 0.08. At
// length 20 none do.
TEST(Variation_random, LongProgramsGetANormalisationBlockHalfTheTime) {
    const evo::Settings s = one_function(default_ops(), 32);
    kel::Rand48 rng(21);
    int with = 0;
    constexpr int n = 400;
    for (int k = 0; k < n; ++k) with += normalisation_block(evo::random_solution(rng, s).equations[0], s.working_data) >= 0;
    EXPECT_NEAR(double(with) / n, 0.5, 0.08);
    const evo::Settings short_programs = one_function(default_ops(), 20);
    for (int k = 0; k < 100; ++k)
        ASSERT_LT(normalisation_block(evo::random_solution(rng, short_programs).equations[0], s.working_data), 0);
}

// Every random program must be 32 instructions long and free of penalised nesting.
TEST(Variation_random, RandomProgramsHaveTheirNestingRepaired) {
    const evo::Settings s = one_function(default_ops());
    kel::Rand48 rng(4);
    for (int k = 0; k < 300; ++k) {
        const Solution sol = evo::random_solution(rng, s);
        ASSERT_EQ(sol.equations[0].size(), 32u);
        ASSERT_FALSE(evo::nesting_penalised(sol.equations[0])) << k;
    }
}

// ---- Crossover ------------------------------------------------------------------------

Bytecode numbers(double first, int length) {
    Bytecode p;
    for (int i = 0; i < length; ++i) p.ops.push_back(num(first + i));
    return p;
}

// Rebuilds the expected result and draw sequence for crossover from a replayed generator, then
// compares both with the real call.
TEST(Variation_crossover, FollowsItsDraws) {
    // Function 1 has no inputs and is never crossed.
    const Expression target = equation(
        x(2), Expression(op::add, call(0, {x(0), x(1)}), Expression(op::add, call(1, {}), call(2, {x(0)}))));
    // Three functions with programs of length 10. Function 1 has no inputs.
    const evo::Settings s =
        make_settings(target, {{default_ops(), 2}, {default_ops(), 0}, {default_ops(), 1}}, line_data(16), 10);
    evo::Individual<evo::Predictor> predictor;
    const evo::Step_context context{s, predictor, 0};
    const Solution child({numbers(0, 10), numbers(10, 10), numbers(20, 10)});
    const Solution partner({numbers(100, 10), numbers(110, 10), numbers(120, 10)});

    // What crossing equation e at c gives, and the draws it takes.
    const auto crossed = [&](std::size_t e, kel::Rand48& g, Solution& want) {
        if (e == 1) return;
        const auto c = std::size_t(g.uniform_int(1, 9));
        for (std::size_t i = 0; i < 10; ++i)
            if ((2 * c < 10) == (i < c)) want.equations[e].ops[i] = partner.equations[e].ops[i];
    };
    bool one_at_zero = false, cut_at_3 = false, cut_at_7 = false;
    for (std::uint32_t seed = 1; seed < 400; ++seed) {
        kel::Rand48 g(seed);
        Solution want = child;
        // The draw `how` in 0 to 15 picks the pattern. A 0 crosses equation e and takes every
        // later equation from the partner. A 1 takes the earlier equations from the partner and
        // crosses e. Anything else crosses every equation in turn.
        const int how = g.uniform_int(0, 15);
        if (how == 0) {
            const auto e = std::size_t(g.uniform_int(0, 2));
            crossed(e, g, want);
            for (std::size_t j = e + 1; j < 3; ++j) want.equations[j] = partner.equations[j];
        } else if (how == 1) {
            const auto e = std::size_t(g.uniform_int(0, 2));
            for (std::size_t j = 0; j < e; ++j) want.equations[j] = partner.equations[j];
            // `peek` copies the generator, so reading the cut here uses none of the draws that
            // `crossed` takes.
            kel::Rand48 peek = g;
            if (e == 0) one_at_zero = true;
            crossed(e, g, want);
            if (e == 0 && peek.uniform_int(1, 9) == 3) cut_at_3 = true;
        } else {
            for (std::size_t e = 0; e < 3; ++e) {
                kel::Rand48 peek = g;
                if (e != 1) {
                    const int c = peek.uniform_int(1, 9);
                    cut_at_3 |= c == 3;
                    cut_at_7 |= c == 7;
                }
                crossed(e, g, want);
            }
        }
        Solution got = child;
        kel::Rand48 rng(seed);
        evo::crossover(got, partner, rng, context);
        // The result must match the replay, and the generator must end in the same state.
        ASSERT_EQ(got, want) << "seed " << seed << " how " << how;
        ASSERT_EQ(rng, g) << "seed " << seed;
    }
    // Checks that the 399 seeds actually reached these cases.
    EXPECT_TRUE(one_at_zero);
    EXPECT_TRUE(cut_at_3);
    EXPECT_TRUE(cut_at_7);
}

// Uses a seed where pattern 1 picks equation 0 with a cut of 3. No equation is copied, equation 1
// stays, and instructions 0 to 2 of equation 0 come from the partner.
TEST(Variation_crossover, KEqualsOneAtZeroCopiesNothingAndCrossesEquationZero) {
    const Expression target = equation(x(2), Expression(op::add, call(0, {x(0), x(1)}), call(1, {x(0), x(1)})));
    const evo::Settings s = make_settings(target, {{default_ops(), 2}, {default_ops(), 2}}, line_data(16), 10);
    evo::Individual<evo::Predictor> predictor;
    const evo::Step_context context{s, predictor, 0};
    const std::uint32_t seed = find_seed([](kel::Rand48& g) {
        return g.uniform_int(0, 15) == 1 && g.uniform_int(0, 1) == 0 && g.uniform_int(1, 9) == 3;
    });
    Solution child({numbers(0, 10), numbers(10, 10)});
    const Solution partner({numbers(100, 10), numbers(110, 10)});
    kel::Rand48 rng(seed);
    evo::crossover(child, partner, rng, context);
    EXPECT_EQ(child.equations[1], numbers(10, 10));
    Bytecode want = numbers(0, 10);
    for (int i = 0; i < 3; ++i) want.ops[std::size_t(i)] = partner.equations[0].ops[std::size_t(i)];
    EXPECT_EQ(child.equations[0], want);
}

// A child holding one equation must first get a random equation for function 1, drawn before
// crossover. The replay does exactly that and has to agree in result and generator state.
TEST(Variation_crossover, AShortChildIsPaddedWithRandomEquationsFirst) {
    const Expression target = equation(x(2), Expression(op::add, call(0, {x(0), x(1)}), call(1, {x(0), x(1)})));
    const evo::Settings s = make_settings(target, {{default_ops(), 2}, {default_ops(), 2}}, line_data(16), 10);
    evo::Individual<evo::Predictor> predictor;
    const evo::Step_context context{s, predictor, 0};
    const Solution partner({numbers(100, 10), numbers(110, 10)});
    for (std::uint32_t seed = 1; seed < 40; ++seed) {
        kel::Rand48 rng(seed), replay(seed);
        Solution child({numbers(0, 10)});
        evo::crossover(child, partner, rng, context);
        Solution padded_first({numbers(0, 10), evo::random_equation(replay, s, 1)});
        evo::crossover(padded_first, partner, replay, context);
        ASSERT_EQ(child, padded_first);
        ASSERT_EQ(rng, replay);
    }
}

// ---- Mutation steps -------------------------------------------------------------------

TEST(Variation_mutation, AFunctionWithoutInputsIsOnlyReinitialised) {
    const Expression target = equation(x(2), Expression(op::add, call(0, {}), call(1, {x(0), x(1)})));
    const evo::Settings s = make_settings(target, {{default_ops(), 0}, {default_ops(), 2}}, line_data(16), 12);
    // Function 1 is x0 + x1, padded to 12 instructions.
    Solution sol({numbers(5, 12), padded({var(0), var(1), ins(op::add, 0, 1)}, 12)});
    bool simplified = false;
    kel::Rand48 rng(8);
    // Probability 0: nothing.
    EXPECT_FALSE(evo::mutate_equation(sol, 0, 0.0, rng, s, simplified));
    EXPECT_EQ(sol.equations[0], numbers(5, 12));
    // Probability 1: the event, then a fresh random equation, and nothing else.
    kel::Rand48 replay = rng;
    replay.event(1.0);
    const Bytecode fresh = evo::random_equation(replay, s, 0);
    EXPECT_TRUE(evo::mutate_equation(sol, 0, 1.0, rng, s, simplified));
    EXPECT_EQ(sol.equations[0], fresh);
    EXPECT_EQ(rng, replay);
    // The default list with no inputs yields constants only, and the simplification flag stays
    // false.
    for (const RegisterOp& r : sol.equations[0].ops) EXPECT_EQ(r.op.id, op::constant);
    EXPECT_FALSE(simplified);
}

// A divisor that is negative on some rows and positive on others is replaced by a constant. That
// constant is the mean of the divisor over the sampled rows.
TEST(Variation_mutation, ADivisorThatChangesSignBecomesTheMeanOfItsFourValues) {
    // x0 takes 1, 2, -1, 3 on the four rows of the only series.
    math::Data_set data = line_data(4, 1, "variation-divisor");
    const double x0[] = {1, 2, -1, 3};
    for (int r = 0; r < 4; ++r) data.series[0].x[0][r] = x0[r];
    data.compute_stats();
    const evo::Settings s = one_function(default_ops(), 3, 0, data);
    // Rows drawn as a permutation of 0..3 give the mean (1 + 2 - 1 + 3) / 4.
    const std::uint32_t seed = find_seed([](kel::Rand48& g) {
        std::set<int> rows;
        for (int i = 0; i < 4; ++i) rows.insert(g.uniform_int(0, 3));
        return rows.size() == 4;
    });
    // The program is 1 / x0, and its length of 3 matches the settings.
    Solution sol({Bytecode({num(1), var(0), ins(op::divide, 0, 1)})});
    kel::Rand48 rng(seed);
    EXPECT_TRUE(evo::collapse_divisors(sol, 0, rng, s));
    EXPECT_EQ(sol.equations[0].ops[1].op.id, op::constant);
    // 1.25 is exact in binary, so exact equality is sound here.
    EXPECT_EQ(sol.equations[0].ops[1].op.real, 1.25);

    // A divisor of one sign on its rows stays.
    for (int r = 0; r < 4; ++r) data.series[0].x[0][r] = r + 1;
    data.compute_stats();
    const evo::Settings positive = one_function(default_ops(), 3, 0, data);
    Solution kept({Bytecode({num(1), var(0), ins(op::divide, 0, 1)})});
    kel::Rand48 again(seed);
    EXPECT_FALSE(evo::collapse_divisors(kept, 0, again, positive));
    EXPECT_EQ(kept.equations[0].ops[1].op.id, op::variable);
}

TEST(Variation_mutation, CollapsedInstructionsTakeTheirValueThroughTheCall) {
    // y = f0(x1, x0): the program's input 0 is the data's x1.
    const evo::Settings s = make_settings(equation(x(2), call(0, {x(1), x(0)})), {{default_ops(), 2}}, line_data(8));
    Solution sol({Bytecode({var(0), num(2), ins(op::multiply, 0, 1)})});
    kel::Rand48 rng(30);
    // Probability 4: every live instruction above `integer` collapses, in
    // order, so the product is taken over the already collapsed input.
    EXPECT_TRUE(evo::collapse_to_constants(sol, 0, 4.0, rng, s));
    const auto& ops = sol.equations[0].ops;
    ASSERT_EQ(ops[0].op.id, op::constant);
    ASSERT_EQ(ops[2].op.id, op::constant);
    std::set<double> x0, x1;
    for (int r = 0; r < 8; ++r) {
        x0.insert(s.training_data.series[0].x[0][r]);
        x1.insert(s.training_data.series[0].x[1][r]);
    }
    // The collapsed input must be a value of data column x1, not of x0, which shows that the
    // call's argument order was followed.
    EXPECT_TRUE(x1.count(ops[0].op.real));
    EXPECT_FALSE(x0.count(ops[0].op.real));
    // The product is exactly 2 times the collapsed input.
    EXPECT_EQ(ops[2].op.real, 2 * ops[0].op.real);
    // Without a call of the function there is nothing to collapse through.
    evo::Settings uncalled = s;
    // This target never calls f0.
    uncalled.target = equation(x(2), x(0));
    Solution other({Bytecode({var(0), num(2), ins(op::multiply, 0, 1)})});
    EXPECT_FALSE(evo::collapse_to_constants(other, 0, 4.0, rng, uncalled));
}

// ---- Repair --------------------------------------------------------------------------

TEST(Variation_repair, NumbersFollowTheOperatorList) {
    // Each case gives a live number and the form repair must leave. For example, 2.5 becomes
    // integer 3 and -2.5 becomes -3. 3e9 lies outside int32 and becomes 0. Integer 7 becomes real
    // 7.0 when integers are not listed, and nothing changes when both kinds are listed.
    const struct {
        const char* what;
        std::vector<op::OP_ID> ops;
        RegisterOp number;
        RegisterOp want;
    } cases[] = {
        {"2.5 without constants", {op::integer, op::variable, op::add}, num(2.5), whole(3)},
        {"-2.5 without constants", {op::integer, op::variable, op::add}, num(-2.5), whole(-3)},
        {"huge without constants", {op::integer, op::variable, op::add}, num(3e9), whole(0)},
        {"7 without integers", {op::constant, op::variable, op::add}, whole(7), num(7.0)},
        {"7 with both", {op::constant, op::integer, op::variable, op::add}, whole(7), whole(7)},
        {"2.5 with both", {op::constant, op::integer, op::variable, op::add}, num(2.5), num(2.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const evo::Settings s = one_function(c.ops, 3);
        // The number is live in the sum; a dead copy stays as it is.
        Bytecode p({c.number, var(0), ins(op::add, 0, 1)});
        Bytecode dead({c.number, var(0), ins(op::add, 1, 1)});
        kel::Rand48 rng(1);
        // Repair reports true exactly when it changed the number.
        EXPECT_EQ(evo::repair_program(p, 0, rng, s), !(c.number == c.want));
        EXPECT_EQ(p.ops[0], c.want);
        evo::repair_program(dead, 0, rng, s);
        EXPECT_EQ(dead.ops[0], c.number);
    }
}

TEST(Variation_repair, ANegatedNumberBecomesTheNumberNegated) {
    const struct {
        const char* what;
        std::vector<op::OP_ID> ops;
    } lists[] = {
        {"default", default_ops()},
        {"every operator", {}},
        {"constants without negate", {op::constant, op::variable, op::add}},
        {"negate", {op::constant, op::variable, op::negate}},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.what);
        const evo::Settings s = one_function(l.ops, 2);
        // Under every one of these lists, the negation of 3 folds into the constant -3. That
        // includes the empty list and the list without negate.
        Bytecode p({num(3), ins(op::negate, 0)});
        kel::Rand48 rng(1);
        EXPECT_TRUE(evo::repair_program(p, 0, rng, s));
        EXPECT_EQ(p.ops[1], num(-3));
    }
    // With integers only, the negated constant goes on to become an integer.
    const evo::Settings ints = one_function({op::integer, op::variable}, 2);
    Bytecode p({num(3), ins(op::negate, 0)});
    kel::Rand48 rng(1);
    evo::repair_program(p, 0, rng, ints);
    EXPECT_EQ(p.ops[1], whole(-3));
    // Integers at the limits keep a value on the other side.
    const evo::Settings both = one_function({op::integer, op::constant, op::variable}, 2);
    // INT32_MAX maps to -2147483647 and -4 maps to 4. INT32_MIN has no int32 negation, and the
    // test expects 2147483646 for it.
    for (const auto& [in, out] : {std::pair<std::int32_t, std::int32_t>{2147483647, -2147483647},
                                  {std::numeric_limits<std::int32_t>::min(), 2147483646}, {-4, 4}}) {
        Bytecode q({whole(in), ins(op::negate, 0)});
        evo::repair_program(q, 0, rng, both);
        EXPECT_EQ(q.ops[1], whole(out));
    }
}

TEST(Variation_repair, OtherNegationsStayOnlyWhereTheListKeepsThem) {
    // Under the default list, which includes subtract, the negation of x0 stays and repair returns
    // false.
    Bytecode kept({var(0), ins(op::negate, 0)});
    kel::Rand48 rng(1);
    EXPECT_FALSE(evo::repair_program(kept, 0, rng, one_function(default_ops(), 2)));
    EXPECT_EQ(kept.ops[1].op.id, op::negate);
    Bytecode replaced({var(0), ins(op::negate, 0)});
    // Under {variable, sin} the negate is replaced by one of those two operators.
    EXPECT_TRUE(evo::repair_program(replaced, 0, rng, one_function({op::variable, op::sin}, 2)));
    EXPECT_TRUE(replaced.ops[1].op.id == op::variable || replaced.ops[1].op.id == op::sin);
}

TEST(Variation_repair, HistoryOperatorsReadOnlyWhatTheContextAllows) {
    // A raw delay with window 10 on raw variable 5.
    RegisterOp delay(Op(op::delay_raw));
    delay.op.integer = 10;
    delay.op.misc_index = 5;
    std::vector<op::OP_ID> ops = default_ops();
    ops.push_back(op::delay_raw);
    // No history: a NaN constant.
    {
        // History depth 0.
        const evo::Settings s = one_function(ops, 2, 0);
        Bytecode p({var(0), delay});
        kel::Rand48 rng(1);
        EXPECT_TRUE(evo::repair_program(p, 0, rng, s));
        EXPECT_EQ(p.ops[1].op.id, op::constant);
        // The constant is NaN, and its integer and misc fields are cleared to 0.
        EXPECT_TRUE(std::isnan(p.ops[1].op.real));
        EXPECT_EQ(p.ops[1].op.integer, 0);
        EXPECT_EQ(p.ops[1].op.misc_index, 0);
    }
    // History of 3 rows over three raw variables: raw variable 5 mod 3 = 2 is
    // not one of the function's inputs (x0, x1), so the delay is NaN too;
    // raw variable 4 mod 3 = 1 is, and the window becomes 10 mod 4 = 2.
    {
        const evo::Settings s = one_function(ops, 2, 3);
        Bytecode p({var(0), delay});
        kel::Rand48 rng(1);
        evo::repair_program(p, 0, rng, s);
        EXPECT_TRUE(std::isnan(p.ops[1].op.real));
        delay.op.misc_index = 4;
        Bytecode q({var(0), delay});
        EXPECT_TRUE(evo::repair_program(q, 0, rng, s));
        EXPECT_EQ(q.ops[1].op.id, op::delay_raw);
        EXPECT_EQ(q.ops[1].op.misc_index, 1);
        EXPECT_EQ(q.ops[1].op.integer, 2);
        // A second repair finds the delay already in range and reports no change.
        EXPECT_FALSE(evo::repair_program(q, 0, rng, s));
    }
}

// x0 ^ 3 becomes multiplications within the same 8 instructions. The values must match within a
// relative 1e-12.
TEST(Variation_repair, IntegerPowersBecomeProductsOfTheSameLength) {
    const evo::Settings s = one_function({op::constant, op::variable, op::multiply, op::pow}, 8);
    Bytecode p = padded({var(0), num(3), ins(op::pow, 0, 1)}, 8);
    const std::vector<double> before = values(p, s);
    kel::Rand48 rng(1);
    EXPECT_TRUE(evo::repair_program(p, 0, rng, s));
    ASSERT_EQ(p.size(), 8u);
    EXPECT_TRUE(p.well_formed());
    const auto& live = p.live_flags();
    for (std::size_t i = 0; i < p.size(); ++i)
        if (live[i]) {
            EXPECT_NE(p.ops[i].op.id, op::pow);
        }
    const std::vector<double> after = values(p, s);
    // The tolerance is scaled by 1 + |value|, so it is absolute near zero and relative for large
    // values.
    for (std::size_t r = 0; r < before.size(); ++r) EXPECT_NEAR(after[r], before[r], 1e-12 * (1 + std::abs(before[r])));
    // Without multiply the power stays.
    Bytecode q = padded({var(0), num(3), ins(op::pow, 0, 1)}, 8);
    const evo::Settings no_multiply = one_function({op::constant, op::variable, op::pow}, 8);
    // Without multiply there is nothing to rewrite the power into, so it stays and repair returns
    // false.
    EXPECT_FALSE(evo::repair_program(q, 0, rng, no_multiply));
}

TEST(Variation_repair, OperatorsOutsideTheListAreRedrawn) {
    const evo::Settings s = one_function({op::constant, op::variable, op::add, op::subtract}, 4);
    // sin and multiply are not in the list, so repair must redraw both.
    Bytecode p({var(0), ins(op::sin, 0), var(1), ins(op::multiply, 1, 2)});
    kel::Rand48 rng(12);
    EXPECT_TRUE(evo::repair_program(p, 0, rng, s));
    const auto& live = p.live_flags();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!live[i]) continue;
        const int id = p.ops[i].op.id;
        EXPECT_TRUE(id == op::constant || id == op::variable || id == op::add || id == op::subtract) << i;
    }
}

// ---- Simplification --------------------------------------------------------------------

TEST(Variation_simplify, AnUnchangedExpressionReportsFalse) {
    // The program is x0 padded to 6, which has nothing to simplify. Both the program and the
    // generator must stay untouched.
    const evo::Settings s = one_function(default_ops(), 6);
    Bytecode p = padded({var(0)}, 6);
    const Bytecode before = p;
    kel::Rand48 rng(1);
    const kel::Rand48 start = rng;
    EXPECT_FALSE(evo::simplify_program(p, 0, true, rng, s));
    EXPECT_EQ(p, before);
    EXPECT_EQ(rng, start);
}

// x0 + x0 must simplify to the same program from two different seeds. The result stays 10 long and
// keeps its value.
TEST(Variation_simplify, TheResultDependsOnTheProgramAlone) {
    const evo::Settings s = one_function(default_ops(), 10);
    const Bytecode p = padded({var(0), var(0), ins(op::add, 0, 1)}, 10);
    Bytecode a = p, b = p;
    kel::Rand48 one(1), two(99);
    ASSERT_TRUE(evo::simplify_program(a, 0, false, one, s));
    ASSERT_TRUE(evo::simplify_program(b, 0, false, two, s));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 10u);
    EXPECT_TRUE(a.well_formed());
    const std::vector<double> want = values(p, s), got = values(a, s);
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_DOUBLE_EQ(got[r], want[r]);
}

TEST(Variation_simplify, AResultTooLongFailsAndKeepsTheProgram) {
    // Expanded, (x0 + 1.5) * (x1 + 2.5) needs more than its 7 instructions;
    // cutting the expansion to 7 would make some inner instruction (the
    // constant 3.75, say) the output.
    const evo::Settings s = one_function(default_ops(), 7);
    // The program is (x0 + 1.5) * (x1 + 2.5), whose seven instructions are all in use.
    Bytecode p({var(0), num(1.5), ins(op::add, 0, 1), var(1), num(2.5), ins(op::add, 3, 4),
                ins(op::multiply, 2, 5)});
    const Bytecode before = p;
    kel::Rand48 rng(3);
    // Simplification fails and leaves the program exactly as it was.
    EXPECT_FALSE(evo::simplify_program(p, 0, true, rng, s));
    EXPECT_EQ(p, before);
    const std::vector<double> want = values(before, s), got = values(p, s);
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_DOUBLE_EQ(got[r], want[r]);
}

// ---- Linear refit -------------------------------------------------------------------------

class Variation_refit : public ::testing::Test {
protected:
    // y = 3 x0 - 2 x1 + 0.5 on 1000 rows; the program is x0 + x1 + 1.
    evo::Settings s = one_function(default_ops(), 32, 0, line_data(1000, 1, "variation-refit"));
    // The program is x0 + x1 + 1, padded to 32.
    Solution sol{std::vector<Bytecode>{padded({var(0), var(1), ins(op::add, 0, 1), num(1), ins(op::add, 2, 3)}, 32)}};

    // Checks that the length is kept, the program is well formed, and its value is within 1e-6 of
    // y on every row.
    void expect_fits(const Solution& fitted) {
        ASSERT_EQ(fitted.equations[0].size(), std::size_t(s.max_expression_size));
        EXPECT_TRUE(fitted.equations[0].well_formed());
        const std::vector<double> got = values(fitted.equations[0], s);
        for (int r = 0; r < s.training_data.series[0].rows(); ++r)
            ASSERT_NEAR(got[std::size_t(r)], s.training_data.series[0].x[2][r], 1e-6) << "row " << r;
    }
};

// With no predictor, the refit uses the training rows.
TEST_F(Variation_refit, RecoversTheWeightsOfTheTerms) {
    kel::Rand48 rng(1);
    ASSERT_TRUE(evo::linear_refit(sol, rng, nullptr, s));
    expect_fits(sol);
}

TEST_F(Variation_refit, FitsOnThePredictorRows) {
    evo::Predictor predictor;
    // Eight records of four rows each. Record r takes rows 7r, 7r+1, 7r+2 and 11r+300, so the
    // largest is 377, which is below 1000.
    for (int r = 0; r < 8; ++r) predictor.records.push_back({0, {r * 7, r * 7 + 1, r * 7 + 2, r * 11 + 300}});
    kel::Rand48 rng(1);
    const kel::Rand48 start = rng;
    ASSERT_TRUE(evo::linear_refit(sol, rng, &predictor, s));
    expect_fits(sol);
    // 32 rows take no draws; the filler in front of the weighted sum does.
    EXPECT_NE(rng, start);
}

// Three series of 3000 rows make 9000 rows, more than the 5000 that get sampled.
TEST_F(Variation_refit, SamplesFiveThousandRowsOfALargeSet) {
    s = one_function(default_ops(), 32, 0, line_data(3000, 3, "variation-refit-large"));
    kel::Rand48 rng(1);
    ASSERT_TRUE(evo::linear_refit(sol, rng, nullptr, s));
    expect_fits(sol);
}

TEST_F(Variation_refit, ASumTooLongIsSimplifiedBeforeItIsGivenUp) {
    // The weighted sum of x0, x1 and 1 compiles to 11 instructions, all
    // different; simplified (w3 * 1 folded) it takes 9.
    s.max_expression_size = 9;
    Solution nine({padded({var(0), var(1), ins(op::add, 0, 1), num(1), ins(op::add, 2, 3)}, 9)});
    kel::Rand48 rng(1);
    ASSERT_TRUE(evo::linear_refit(nine, rng, nullptr, s));
    expect_fits(nine);
    // Not even that fits 8: the program stays.
    s.max_expression_size = 8;
    Solution eight({padded({var(0), var(1), ins(op::add, 0, 1), num(1), ins(op::add, 2, 3)}, 8)});
    const Solution before = eight;
    // At length 8 the refit fails and the program is left unchanged.
    EXPECT_FALSE(evo::linear_refit(eight, rng, nullptr, s));
    EXPECT_EQ(eight, before);
}

TEST_F(Variation_refit, NearlyCollinearTermsKeepModestWeights) {
    // x0 + x0 x1 with x1 near 1: the two terms are almost the same column,
    // and y = 2 x0 is fitted as well by weights near 1 as by thousands.
    math::Data_set d = line_data(400, 1, "variation-refit-collinear");
    for (int r = 0; r < d.series[0].rows(); ++r) {
        const double a = d.series[0].x[0][r];
        // x1 = 1 + 1e-3 (k/40 - 0.5) with k in 0 to 40, so x1 stays within [0.9995, 1.0005].
        d.series[0].x[1][r] = 1 + 1e-3 * (((r * 29) % 41) / 40.0 - 0.5);
        // y is exactly x0 + x0 x1, which is almost 2 x0.
        d.series[0].x[2][r] = a + a * d.series[0].x[1][r];
    }
    d.compute_stats();
    s = one_function(default_ops(), 32, 0, d);
    Solution two({padded({var(0), var(1), ins(op::multiply, 0, 1), ins(op::add, 0, 2)}, 32)});
    kel::Rand48 rng(1);
    ASSERT_TRUE(evo::linear_refit(two, rng, nullptr, s));
    const auto& live = two.equations[0].live_flags();
    // Every live constant of the refitted program must stay below 10 in magnitude.
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (live[i] && two.equations[0].ops[i].op.id == op::constant) {
            EXPECT_LT(std::fabs(two.equations[0].ops[i].op.real), 10.0) << i;
        }
    }
    const std::vector<double> got = values(two.equations[0], s);
    for (int r = 0; r < d.series[0].rows(); ++r) ASSERT_NEAR(got[std::size_t(r)], d.series[0].x[2][r], 1e-3);
}

// Each missing requirement makes the refit return false. Those are metric 11, a settings list
// without multiply, and a target with no call.
TEST_F(Variation_refit, NeedsConstantsAddMultiplyAndALeastSquaresMetric) {
    kel::Rand48 rng(1);
    Solution copy = sol;
    s.fitness_metric = 11;
    EXPECT_FALSE(evo::linear_refit(copy, rng, nullptr, s));
    EXPECT_EQ(copy, sol);
    s.fitness_metric = 0;
    // This changes the top-level context's list, not the function's options.
    s.context.ops = {op::constant, op::variable, op::add};
    EXPECT_FALSE(evo::linear_refit(copy, rng, nullptr, s));
    // No call to solve for.
    s = one_function(default_ops(), 32, 0, line_data(1000, 1, "variation-refit"));
    s.target = equation(x(2), x(0));
    EXPECT_FALSE(evo::linear_refit(copy, rng, nullptr, s));
    EXPECT_EQ(copy, sol);
}

TEST_F(Variation_refit, RowsWithoutValuesGiveNoFit) {
    // One NaN in x1 at row 17 is enough to make the refit fail and leave the program unchanged.
    s.training_data.series[0].x[1][17] = nan;
    kel::Rand48 rng(1);
    Solution copy = sol;
    EXPECT_FALSE(evo::linear_refit(copy, rng, nullptr, s));
    EXPECT_EQ(copy, sol);
}

// ---- Constant tuning -----------------------------------------------------------------------

TEST(Variation_tuning, ASuccessfulSimplificationAsksForOneTuningStep) {
    // Metric 10 rules the refit out; probability 16 makes every event happen,
    // so the simplification runs on x0 + x0 first and succeeds.
    evo::Settings s = one_function(default_ops(), 12);
    s.fitness_metric = 10;
    evo::Individual<evo::Predictor> predictor;
    const evo::Step_context context{s, predictor, 0};
    int calls = 0;
    // Checks that mutate passes the same context object through, and a program still 12 long.
    const auto tune = [&](Solution& sol, kel::Rand48&, const evo::Step_context& c) {
        ++calls;
        EXPECT_EQ(&c, &context);
        EXPECT_EQ(sol.equations[0].size(), 12u);
        return 0.0;
    };
    Solution sol({padded({var(0), var(0), ins(op::add, 0, 1)}, 12)});
    kel::Rand48 rng(2);
    // Mutation reports a change and asks for tuning exactly once.
    EXPECT_TRUE(evo::mutate(sol, 16.0, rng, context, tune));
    EXPECT_EQ(calls, 1);
    // Nothing happens with probability 0, and nothing asks for tuning.
    Solution same({padded({var(0), var(0), ins(op::add, 0, 1)}, 12)});
    const Solution before = same;
    calls = 0;
    EXPECT_FALSE(evo::mutate(same, 0.0, rng, context, tune));
    EXPECT_EQ(same, before);
    EXPECT_EQ(calls, 0);
}

// A plain function cannot capture, so it counts its calls in a global.
int function_tuning_calls = 0;
double tune_by_function(Solution&, kel::Rand48&, const evo::Step_context&) { return ++function_tuning_calls; }

TEST(Variation_tuning, APlainFunctionServesAsTheTuningStep) {
    evo::Settings s = one_function(default_ops(), 12);
    s.fitness_metric = 10;
    evo::Individual<evo::Predictor> predictor;
    const evo::Step_context context{s, predictor, 0};
    Solution sol({padded({var(0), var(0), ins(op::add, 0, 1)}, 12)});
    kel::Rand48 rng(2);
    function_tuning_calls = 0;
    EXPECT_TRUE(evo::mutate(sol, 16.0, rng, context, tune_by_function));
    EXPECT_EQ(function_tuning_calls, 1);
    // A default tuning step converts to false; one built from a function converts to true.
    EXPECT_FALSE(evo::Tuning_step());
    EXPECT_TRUE(evo::Tuning_step(tune_by_function));
}

TEST(Variation_tuning, ARefitIsFollowedByOneTuningStepOnTheRefittedProgram) {
    // The function's context lists no inputs, so its equation is only ever
    // re-initialised (to a constant) and never simplified; the refit then
    // scales that constant towards the mean of y on the predictor's rows (a
    // ridge, so no further than the mean) and asks for tuning.
    evo::Settings s = one_function(default_ops(), 12);
    // Function 0's context now lists no inputs.
    s.context.function_context[0].num_inputs = 0;
    evo::Individual<evo::Predictor> predictor;
    // Record r takes rows r, r+8, r+16 and r+24, which together cover rows 0 to 31.
    for (int r = 0; r < 8; ++r) predictor.encoding.records.push_back({0, {r, r + 8, r + 16, r + 24}});
    const evo::Step_context context{s, predictor, 0};
    // The fit is made on the predictor's rows, 0 to 31.
    double mean = 0;
    const auto& y = s.training_data.series[0].x[2];
    for (int r = 0; r < 32; ++r) mean += y[r];
    mean /= 32;
    int calls = 0;
    const auto tune = [&](Solution& sol, kel::Rand48&, const evo::Step_context&) {
        ++calls;
        // The tuned program must give the same value on every row. That value must lie above half
        // the mean and no higher than the mean, allowing a 1e-9 margin.
        const std::vector<double> v = values(sol.equations[0], s);
        for (double x : v) EXPECT_EQ(x, v.front());
        EXPECT_GT(v.front() / mean, 0.5);
        EXPECT_LE(v.front() / mean, 1.0 + 1e-9);
        return 0.0;
    };
    Solution sol({padded({var(0)}, 12)});
    kel::Rand48 rng(2);
    EXPECT_TRUE(evo::mutate(sol, 16.0, rng, context, tune));
    EXPECT_EQ(calls, 1);
}

}  // namespace
