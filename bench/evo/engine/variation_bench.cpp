// Variation against scoring: mutations and crossovers per second on
// 32-instruction programs of the default building blocks, beside the block
// scoring of one such program on a 32-row predictor (single precision), the
// cost a child pays next. Reported as items (operations or programs scored)
// per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "evo/engine/variation.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/evaluator_block.hpp"

namespace {

namespace op = math::op;

constexpr int population = 64;

// y = f0(x0, x1) over 1000 rows, default building blocks, programs of 32.
const evo::Settings& settings() {
    static const evo::Settings s = [] {
        evo::Settings s;
        s.context.variable_names = {"x0", "x1", "y"};
        s.context.num_inputs = 3;
        s.context.allowed_raw_vars = {0, 1, 2};
        s.context.num_functions = 1;
        s.context.function_context.resize(1);
        s.context.function_context[0].variable_names = {"x0", "x1"};
        s.context.function_context[0].num_inputs = 2;
        s.context.function_context[0].allowed_raw_vars = {0, 1};
        s.function_options.resize(1);
        s.apply_building_blocks();
        s.target = math::Expression(op::equation_equal, math::make_variable(2),
                                    math::Expression(math::Op::make_function(0),
                                                     {math::make_variable(0), math::make_variable(1)}));
        math::Data_set d;
        math::Data_series series;
        series.x.resize(3, 1000);
        for (int r = 0; r < 1000; ++r) {
            const double a = -2 + 4 * ((r * 37) % 101) / 100.0, b = -1 + 4 * ((r * 53 + 13) % 97) / 96.0;
            series.x[0][r] = a;
            series.x[1][r] = b;
            series.x[2][r] = 3 * a * a - 2 * b + 0.5;
        }
        d.series.push_back(std::move(series));
        d.compute_stats();
        s.data = s.working_data = s.training_data = s.validation_data = d;
        s.max_expression_size = 32;
        return s;
    }();
    return s;
}

evo::Individual<evo::Predictor> predictor() {
    evo::Individual<evo::Predictor> p;
    kel::Rand48 rng(5);
    for (int k = 0; k < 8; ++k) {
        evo::predictor_row row;
        for (int& r : row.rows) r = rng.uniform_int(0, 999);
        p.encoding.records.push_back(row);
    }
    return p;
}

std::vector<evo::Solution> solutions(kel::Rand48& rng) {
    std::vector<evo::Solution> out;
    for (int i = 0; i < population; ++i) out.push_back(evo::random_solution(rng, settings()));
    return out;
}

// One mutate call per item, at the islands' rate, on members of a population
// that keeps changing as it would.
void mutate(benchmark::State& state) {
    const double p = double(state.range(0)) / 1000;
    kel::Rand48 rng(1);
    std::vector<evo::Solution> pool = solutions(rng);
    const evo::Individual<evo::Predictor> pred = predictor();
    const evo::Step_context context{settings(), pred, 0};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evo::mutate(pool[i], p, rng, context, evo::Tuning_step()));
        i = (i + 1) % pool.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(mutate)->Arg(15)->Arg(100);

// One crossover per item, member i with a partner drawn from the population.
void crossover(benchmark::State& state) {
    kel::Rand48 rng(2);
    std::vector<evo::Solution> pool = solutions(rng);
    const evo::Individual<evo::Predictor> pred = predictor();
    const evo::Step_context context{settings(), pred, 0};
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t j = std::size_t(rng.uniform_int(0, population - 1));
        evo::crossover(pool[i], pool[j], rng, context);
        benchmark::DoNotOptimize(pool[i].equations.data());
        i = (i + 1) % pool.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(crossover);

// What the island makes of one child: a copy of a member, a crossover with
// probability 0.7 followed by one mutation, otherwise mutations until one
// changes something.
void child(benchmark::State& state) {
    kel::Rand48 rng(3);
    std::vector<evo::Solution> pool = solutions(rng);
    const evo::Individual<evo::Predictor> pred = predictor();
    const evo::Step_context context{settings(), pred, 0};
    std::size_t i = 0;
    for (auto _ : state) {
        evo::Solution c = pool[i];
        if (rng.event(0.7)) {
            evo::crossover(c, pool[std::size_t(rng.uniform_int(0, population - 1))], rng, context);
            evo::mutate(c, 0.015, rng, context, evo::Tuning_step());
        } else {
            for (int n = 0; n < 100 && !evo::mutate(c, 0.015, rng, context, evo::Tuning_step()); ++n) {
            }
        }
        pool[i] = std::move(c);
        i = (i + 1) % pool.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(child);

void random_solution(benchmark::State& state) {
    kel::Rand48 rng(4);
    for (auto _ : state) benchmark::DoNotOptimize(evo::random_solution(rng, settings()).equations.data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(random_solution);

// The scoring beside it: one program over the predictor's 32 rows, single
// precision, as the block evaluator runs a candidate.
void score_on_predictor(benchmark::State& state) {
    kel::Rand48 rng(6);
    const std::vector<evo::Solution> pool = solutions(rng);
    const evo::Individual<evo::Predictor> pred = predictor();
    std::vector<math::Row_ref> rows;
    for (const auto& r : pred.encoding.records)
        for (int k : r.rows) rows.push_back({r.series, k});
    const math::Row_span span = math::Row_span::list(rows);
    math::Block_evaluator evaluator;
    float out[32];
    std::size_t i = 0;
    const math::Context& fc = settings().context.function_context[0];
    for (auto _ : state) {
        evaluator.evaluate_program(pool[i].equations[0], settings().training_data, span, fc, out);
        benchmark::DoNotOptimize(out[0]);
        i = (i + 1) % pool.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(score_on_predictor);

}  // namespace
