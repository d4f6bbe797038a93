// Speed of the register-program evaluators: a live 32-instruction program of
// add, subtract, multiply, divide, sin and cos over 100,000 rows of 5 columns,
// in the one-row, pair and quad forms, evaluated directly and as the body of
// f in y = f(x0, ..., x4) through the tree evaluator (the fitness path).

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"

namespace {

constexpr int rows = 100000;
constexpr int columns = 5;
constexpr int program_length = 32;

math::Data_set make_data() {
    math::Data_set data;
    data.series.resize(1);
    data.series[0].x.resize(columns, rows);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(0.5, 1.5);
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) data.series[0].x.cols[std::size_t(c)][r] = value(gen);
    data.hash = "evaluator-bench";
    return data;
}

/// Five variable reads, then 27 operations, each reading the previous
/// instruction so that every instruction is live.
math::Bytecode make_program() {
    using namespace math;
    const op::OP_ID kinds[] = {op::add, op::subtract, op::multiply, op::divide, op::sin, op::cos};
    std::mt19937 gen(3);
    Bytecode p;
    for (int c = 0; c < columns; ++c) p.ops.emplace_back(Op::make_variable(c));
    for (int i = columns; i < program_length; ++i) {
        const op::OP_ID id = kinds[(i - columns) % 6];
        const std::int32_t other = i < 2 * columns ? i - columns : std::int32_t(gen() % std::uint32_t(i - 1));
        p.ops.emplace_back(Op(id), i - 1, other);
    }
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!p.is_live(std::ptrdiff_t(i))) throw std::logic_error("benchmark program has a dead instruction");
    return p;
}

math::Context make_context() {
    math::Context c;
    for (int k = 0; k < columns; ++k) c.variable_names.push_back("x" + std::to_string(k));
    c.num_inputs = columns;
    c.num_functions = 1;
    c.function_context.resize(1);
    return c;
}

const math::Data_set& data() {
    static const math::Data_set d = make_data();
    return d;
}
const math::Bytecode& program() {
    static const math::Bytecode p = make_program();
    return p;
}

void set_counters(benchmark::State& state) {
    const double processed = double(state.iterations()) * rows;
    state.counters["rows_per_s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
    state.counters["instruction_rows_per_s"] =
        benchmark::Counter(processed * program_length, benchmark::Counter::kIsRate);
}

void program_one_row(benchmark::State& state) {
    const math::Context ctx = make_context();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; ++r) sum += math::evaluate_program(program(), data(), 0, r, ctx);
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void program_pair(benchmark::State& state) {
    const math::Context ctx = make_context();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; r += 2) {
            const auto v = math::evaluate_program_pair(program(), data(), 0, {r, r + 1}, ctx);
            sum += v[0] + v[1];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void program_quad(benchmark::State& state) {
    const math::Context ctx = make_context();
    for (auto _ : state) {
        float sum = 0;
        for (int r = 0; r < rows; r += 4) {
            const auto v = math::evaluate_program_quad(program(), data(), 0, {r, r + 1, r + 2, r + 3}, ctx);
            sum += v[0] + v[1] + v[2] + v[3];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

math::Expression call_expression() {
    std::vector<math::Expression> args;
    for (int c = 0; c < columns; ++c) args.push_back(math::make_variable(c));
    return math::Expression(math::Op::make_function(0), std::move(args));
}

void function_one_row(benchmark::State& state) {
    const math::Context ctx = make_context();
    const std::vector<math::Bytecode> programs = {program()};
    const math::Expression call = call_expression();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; ++r) sum += math::evaluate_tree(call, data(), 0, r, ctx, programs);
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void function_pair(benchmark::State& state) {
    const math::Context ctx = make_context();
    const std::vector<math::Bytecode> programs = {program()};
    const math::Expression call = call_expression();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < rows; r += 2) {
            const auto v = math::evaluate_tree_pair(call, data(), 0, {r, r + 1}, ctx, programs);
            sum += v[0] + v[1];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

void function_quad(benchmark::State& state) {
    const math::Context ctx = make_context();
    const std::vector<math::Bytecode> programs = {program()};
    const math::Expression call = call_expression();
    for (auto _ : state) {
        float sum = 0;
        for (int r = 0; r < rows; r += 4) {
            const auto v = math::evaluate_tree_quad(call, data(), 0, {r, r + 1, r + 2, r + 3}, ctx, programs);
            sum += v[0] + v[1] + v[2] + v[3];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state);
}

}  // namespace

BENCHMARK(program_one_row)->Unit(benchmark::kMillisecond);
BENCHMARK(program_pair)->Unit(benchmark::kMillisecond);
BENCHMARK(program_quad)->Unit(benchmark::kMillisecond);
BENCHMARK(function_one_row)->Unit(benchmark::kMillisecond);
BENCHMARK(function_pair)->Unit(benchmark::kMillisecond);
BENCHMARK(function_quad)->Unit(benchmark::kMillisecond);
