// Random crossovers and mutations under several operator sets keep every
// program sound: the configured length, registers that point backwards,
// only the function's operators where repair ran, and evaluations that stay
// inside the program and the data (run this under AddressSanitizer too).

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/variation.hpp"
#include "evo/engine/variation_fixture.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator_block.hpp"

namespace {

using namespace variation_test;
using evo::Solution;

// Pairs one configuration with the name that SCOPED_TRACE prints, so a failure shows which
// operator set produced it.
struct Operator_set {
    const char* name;
    evo::Settings settings;
};

// Builds five configurations. They are the default list, plain arithmetic, integers with no real
// constant, a history list of depth 3 over two data series, and a target with two functions where
// the second takes no inputs.
std::vector<Operator_set> operator_sets() {
    // The history list is the default list plus eight raw and expression history operators, so lag
    // and moving-average instructions appear in the random programs.
    std::vector<op::OP_ID> history = default_ops();
    for (op::OP_ID id : {op::delay_raw, op::sma_raw, op::delay_expr, op::sma_expr, op::wma_raw, op::mma_raw,
                         op::smm_raw, op::wma_expr})
        history.push_back(id);
    const std::vector<op::OP_ID> arithmetic = {op::constant, op::variable, op::add,
                                               op::subtract, op::multiply, op::divide};
    // This list has no `constant`, so any real number that repair leaves live must become an
    // integer.
    const std::vector<op::OP_ID> integers = {op::integer, op::variable, op::add,   op::subtract,
                                             op::multiply, op::divide,  op::pow, op::exp};
    std::vector<Operator_set> sets;
    sets.push_back({"default", one_function(default_ops())});
    sets.push_back({"arithmetic", one_function(arithmetic)});
    sets.push_back({"integers without constants", one_function(integers)});
    // The history set uses two series so that `row.series` can draw either 0 or 1 in the property
    // test. History depth 3 lets the raw history operators read earlier rows.
    sets.push_back({"history", one_function(history, 32, 3, line_data(64, 2, "variation-history"))});
    // The target here is y = f0(x0, x1) + f1(). f1 has zero inputs, so its programs can never hold
    // a variable.
    sets.push_back({"function without inputs",
                    make_settings(equation(x(2), Expression(op::add, call(0, {x(0), x(1)}), call(1, {}))),
                                  {{default_ops(), 2}, {default_ops(), 0}}, line_data(64))});
    return sets;
}

// Operators a live instruction may hold after repair: the function's list,
// plus negate where repair keeps negations.
std::vector<bool> allowed_ops(const math::Context& fc) {
    // The table is indexed by operator id. Every entry starts false and only the function's own
    // operators are switched on.
    std::vector<bool> allowed(op::op_count, false);
    for (op::OP_ID id : fc.ops) allowed[std::size_t(id)] = true;
    const auto has = [&](op::OP_ID id) { return allowed[std::size_t(id)]; };
    // Negate is also allowed when the list is empty, or names negate, constant, integer or
    // subtract.
    if (fc.ops.empty() || has(op::negate) || has(op::constant) || has(op::integer) || has(op::subtract))
        allowed[op::negate] = true;
    return allowed;
}

// Checks the size, well-formedness, live operators and variable indices of each equation. It then
// evaluates every program in double and float, and the whole target on both sides. The results are
// thrown away; the calls only make out-of-range reads show up.
void check(const Solution& s, const evo::Settings& settings, math::Block_evaluator& evaluator,
           const std::vector<math::Row_ref>& rows) {
    // There must be exactly one equation per function of the target.
    ASSERT_EQ(s.equations.size(), std::size_t(settings.context.num_functions));
    for (std::size_t k = 0; k < s.equations.size(); ++k) {
        const Bytecode& p = s.equations[k];
        ASSERT_EQ(p.size(), std::size_t(settings.max_expression_size)) << "equation " << k;
        ASSERT_TRUE(p.well_formed()) << "equation " << k;
        const math::Context& fc = settings.context.function_context[k];
        const std::vector<bool> allowed = allowed_ops(fc);
        const auto& live = p.live_flags();
        for (std::size_t i = 0; i < p.size(); ++i) {
            // Dead instructions are skipped because only live ones reach the output, so only those
            // must keep to the operator list.
            if (!live[i]) continue;
            const Op& o = p.ops[i].op;
            ASSERT_TRUE(allowed[std::size_t(o.id)]) << "equation " << k << " instruction " << i << " holds "
                                                    << op::op_name(o.id);
            if (o.id == op::variable) {
                // A live variable must name one of this function's own inputs, from 0 up to
                // `num_inputs` minus 1.
                ASSERT_GE(o.x_index, 0);
                ASSERT_LT(o.x_index, fc.num_inputs);
            }
        }
        // The buffers hold 32 values: eight predictor records of four rows each, which is the
        // number of rows evaluated.
        double d[32];
        float f[32];
        const auto span = math::Row_span::list(rows);
        evaluator.evaluate_program(p, settings.training_data, span, fc, d);
        evaluator.evaluate_program(p, settings.training_data, span, fc, f);
    }
    // One buffer of 32 rows for each side of the target equation.
    double sides[2][32];
    double* out[2] = {sides[0], sides[1]};
    evaluator.evaluate_sides(s.equations, settings.training_data, math::Row_span::list(rows), settings.context, out);
}

// Runs 100000 random variation steps split evenly across the sets. With five sets that is 20000
// per set.
TEST(Variation, RandomCrossoversAndMutationsKeepProgramsSound) {
    constexpr int total = 100000;
    std::vector<Operator_set> sets = operator_sets();
    const int per_set = total / int(sets.size());
    int tuning_calls = 0;
    const auto tune = [&](Solution& s, kel::Rand48&, const evo::Step_context&) {
        ++tuning_calls;
        EXPECT_TRUE(evo::well_formed(s));
        return 0.0;
    };
    // Each mutation draws one of these three rates.
    const double probabilities[] = {0.015, 0.1, 0.4};
    for (Operator_set& set : sets) {
        SCOPED_TRACE(set.name);
        const evo::Settings& settings = set.settings;
        math::Block_evaluator evaluator;
        evaluator.set_target(settings.target);
        evo::Individual<evo::Predictor> predictor;
        // A fixed seed makes any failing step reproducible.
        kel::Rand48 rng(2024);
        // Draws eight predictor records. Each record picks a series in range, then four rows
        // within that series' row count.
        for (int r = 0; r < 8; ++r) {
            evo::predictor_row row;
            row.series = rng.uniform_int(0, int(settings.training_data.series.size()) - 1);
            for (int& i : row.rows) i = rng.uniform_int(0, settings.training_data.series[std::size_t(row.series)].rows() - 1);
            predictor.encoding.records.push_back(row);
        }
        std::vector<math::Row_ref> rows;
        // Flattens the records into the 32 (series, row) pairs that `check` evaluates on.
        for (const auto& r : predictor.encoding.records)
            for (int i : r.rows) rows.push_back({r.series, i});
        const evo::Step_context context{settings, predictor, 0};

        std::vector<Solution> population;
        // Starts from a population of 12 random solutions, each checked before any variation.
        for (int i = 0; i < 12; ++i) {
            population.push_back(evo::random_solution(rng, settings));
            check(population.back(), settings, evaluator, rows);
        }
        for (int n = 0; n < per_set; ++n) {
            // `a` and `b` are drawn independently and may be equal, so a solution can also be
            // crossed with a copy of itself.
            const std::size_t a = std::size_t(rng.uniform_int(0, int(population.size()) - 1));
            const std::size_t b = std::size_t(rng.uniform_int(0, int(population.size()) - 1));
            Solution child = population[a];
            // A fair coin chooses between crossover and mutation.
            if (rng.bit()) {
                evo::crossover(child, population[b], rng, context);
            } else {
                evo::mutate(child, probabilities[rng.uniform_int(0, 2)], rng, context, tune);
            }
            check(child, settings, evaluator, rows);
            // An ASSERT inside `check` only returns from `check`, so the test must stop here
            // itself once a fatal failure is recorded.
            if (::testing::Test::HasFatalFailure()) return;
            // The child replaces parent `a`, so variations build on earlier ones across the run.
            population[a] = std::move(child);
        }
    }
    // At least one mutation in the whole run must have asked for tuning.
    EXPECT_GT(tuning_calls, 0);
}

TEST(Variation, TheSameSeedGivesTheSamePrograms) {
    const evo::Settings settings = one_function(default_ops());
    evo::Individual<evo::Predictor> predictor;
    // Eight records whose four rows each are set to consecutive indices, covering rows 0 to 31.
    predictor.encoding.records.resize(8);
    for (std::size_t r = 0; r < 8; ++r)
        for (int i = 0; i < 4; ++i) predictor.encoding.records[r].rows[i] = int(r * 4) + i;
    const evo::Step_context context{settings, predictor, 0};
    // From one seed, this run alternates crossing `a` with `b` and mutating `b`, 300 times. It
    // records both after each step and returns the history together with the final generator
    // state.
    const auto run = [&](std::uint32_t seed) {
        kel::Rand48 rng(seed);
        std::vector<Solution> seen;
        Solution a = evo::random_solution(rng, settings), b = evo::random_solution(rng, settings);
        for (int n = 0; n < 300; ++n) {
            evo::crossover(a, b, rng, context);
            // A default-constructed tuning step, which converts to false, so this mutation is
            // given no tuning function.
            evo::mutate(b, 0.2, rng, context, evo::Tuning_step());
            seen.push_back(a);
            seen.push_back(b);
        }
        return std::make_pair(seen, rng);
    };
    // Two runs on seed 7 must agree exactly in programs and generator state, and seed 8 must give
    // a different history.
    const auto first = run(7), second = run(7), other = run(8);
    EXPECT_TRUE(first.first == second.first);
    EXPECT_EQ(first.second, second.second);
    EXPECT_FALSE(first.first == other.first);
}

}  // namespace
