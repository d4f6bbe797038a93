// Cost of scoring: a live 32-instruction program (add, subtract, multiply,
// divide, sin, cos over five inputs) as f in the target y = f(x0, ..., x4),
// scored with the mean squared error
// - over 100,000 rows (whole-data mode, double precision), beside the bare
//   block evaluation of both sides over the same rows and beside the same
//   score computed row by row with the one-row evaluator;
// - over a 32-row predictor (8 records of 4 rows, single precision), beside
//   the bare block evaluation of those rows and the one-row evaluator.
// The metric's own arithmetic (two lanes of compensated sums) should cost
// little beside the evaluation: whole-data scoring within 1.5 times the bare
// evaluation.

#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/evaluator_block.hpp"

namespace {

// Rows of the whole-data runs; the predictor's row indices are drawn below this.
constexpr int rows = 100000;
constexpr int inputs = 5;
constexpr int program_length = 32;
constexpr int predictor_rows = 32;

// Instructions 0..4 load x0..x4. Each instruction i from 5 on applies the next kind in the cycle
// add, subtract, multiply, divide, sin, cos to i - 1 and a second operand. For i in 5..9 that
// operand is input i - 5, so instruction 5 is add(4, 0); after that it is a random index from 0 to
// i - 2. Since each instruction takes the one before it, every instruction reaches the last one,
// which the liveness check below confirms.
math::Bytecode make_program() {
    using namespace math;
    const op::OP_ID kinds[] = {op::add, op::subtract, op::multiply, op::divide, op::sin, op::cos};
    std::mt19937 gen(3);
    Bytecode p;
    for (int c = 0; c < inputs; ++c) p.ops.emplace_back(Op::make_variable(c));
    for (int i = inputs; i < program_length; ++i) {
        const op::OP_ID id = kinds[(i - inputs) % 6];
        const std::int32_t other = i < 2 * inputs ? i - inputs : std::int32_t(gen() % std::uint32_t(i - 1));
        p.ops.emplace_back(Op(id), i - 1, other);
    }
    // Any dead instruction aborts the run with logic_error when programs() is first called.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!p.is_live(std::ptrdiff_t(i))) throw std::logic_error("benchmark program has a dead instruction");
    return p;
}

/// Columns x0..x4 and y (column 5); weights when asked.
evo::Settings make_settings(bool weighted) {
    evo::Settings s;
    for (int c = 0; c < inputs; ++c) s.context.variable_names.push_back("x" + std::to_string(c));
    s.context.variable_names.push_back("y");
    s.context.num_inputs = inputs + 1;
    s.context.num_functions = 1;
    s.context.function_context.resize(1);
    std::vector<math::Expression> args;
    for (int c = 0; c < inputs; ++c) args.push_back(math::make_variable(c));
    s.target = math::Expression(math::op::equation_equal, math::make_variable(inputs),
                                math::Expression(math::Op::make_function(0), std::move(args)));
    math::Data_series series;
    series.x.resize(inputs + 1, rows);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(0.5, 1.5);
    // All six columns, y included, are uniform in [0.5, 1.5], so y does not depend on the inputs.
    // Weights are drawn after every column from the same generator, so both settings hold
    // identical columns and differ only in w.
    for (int c = 0; c <= inputs; ++c)
        for (int r = 0; r < rows; ++r) series.x[c][r] = value(gen);
    if (weighted) {
        series.w.resize(rows);
        for (int r = 0; r < rows; ++r) series.w[r] = value(gen);
    }
    s.training_data.series.push_back(std::move(series));
    s.training_data.hash = "metrics-bench";
    return s;
}

// The first call builds both statics, 600,000 column values each. Every benchmark calls settings()
// ahead of its loop, so this cost falls outside the timing.
const evo::Settings& settings(bool weighted = false) {
    static const evo::Settings plain = make_settings(false);
    static const evo::Settings with_weights = make_settings(true);
    return weighted ? with_weights : plain;
}

const std::vector<math::Bytecode>& programs() {
    static const std::vector<math::Bytecode> p = {make_program()};
    return p;
}

// 32 fixed references into series 0, seeded so every run scores the same rows; duplicates are
// possible because indices are drawn with replacement.
const std::vector<math::Row_ref>& predictor() {
    static const std::vector<math::Row_ref> list = [] {
        std::vector<math::Row_ref> l;
        std::mt19937 gen(900);
        for (int i = 0; i < predictor_rows; ++i) l.push_back({0, std::int32_t(gen() % rows)});
        return l;
    }();
    return list;
}

// kIsRate divides the total by elapsed time, so 100000 rows at 10 ms per iteration reports 1e7
// rows_per_s.
void count_rows(benchmark::State& state, double per_iteration) {
    state.counters["rows_per_s"] =
        benchmark::Counter(double(state.iterations()) * per_iteration, benchmark::Counter::kIsRate);
}

// ---- Whole data ------------------------------------------------------------------

void whole_metric(benchmark::State& state) {
    // Argument 1 selects the weighted settings, 0 the plain ones.
    const evo::Settings& s = settings(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(evo::evaluate_metric(1, programs(), s.training_data, s));
    count_rows(state, rows);
}

void whole_bare_block(benchmark::State& state) {
    const evo::Settings& s = settings();
    math::Block_evaluator ev;
    ev.set_target(s.target);
    // Double buffers make this the double-precision block path, matching the whole-data metric.
    std::vector<double> left(rows), right(rows);
    double* sides[] = {left.data(), right.data()};
    for (auto _ : state) {
        ev.evaluate_sides(programs(), s.training_data, math::Row_span::range(0, 0, rows), s.context, sides);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        // DoNotOptimize on the buffers and ClobberMemory make the stores count as observed, so the
        // evaluation is not discarded.
        benchmark::ClobberMemory();
    }
    count_rows(state, rows);
}

void whole_one_row(benchmark::State& state) {
    const evo::Settings& s = settings();
    for (auto _ : state) {
        double sum = 0;
        // The target is y = f(...) as built in make_settings: args[0] is y and args[1] is the call
        // of f. Each is evaluated by the one-row evaluator, and their difference is squared and
        // averaged over all rows.
        for (int r = 0; r < rows; ++r) {
            const double e = math::evaluate_tree(s.target.args[0], s.training_data, 0, r, s.context, programs()) -
                             math::evaluate_tree(s.target.args[1], s.training_data, 0, r, s.context, programs());
            sum += e * e;
        }
        benchmark::DoNotOptimize(sum / rows);
    }
    count_rows(state, rows);
}

// ---- A 32-row predictor ---------------------------------------------------------------

void predictor_metric(benchmark::State& state) {
    const evo::Settings& s = settings();
    for (auto _ : state)
        benchmark::DoNotOptimize(evo::evaluate_metric(1, programs(), predictor(), s.training_data, s));
    count_rows(state, predictor_rows);
}

void predictor_bare_block(benchmark::State& state) {
    const evo::Settings& s = settings();
    math::Block_evaluator ev;
    ev.set_target(s.target);
    // Float buffers: the predictor is scored in single precision.
    std::vector<float> left(predictor_rows), right(predictor_rows);
    float* sides[] = {left.data(), right.data()};
    for (auto _ : state) {
        ev.evaluate_sides(programs(), s.training_data, math::Row_span::list(predictor()), s.context, sides);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    count_rows(state, predictor_rows);
}

void predictor_one_row(benchmark::State& state) {
    const evo::Settings& s = settings();
    for (auto _ : state) {
        double sum = 0;
        // Same squared difference as whole_one_row, but over the predictor's series and row pairs.
        for (const math::Row_ref& r : predictor()) {
            const double e =
                math::evaluate_tree(s.target.args[0], s.training_data, r.series, r.row, s.context, programs()) -
                math::evaluate_tree(s.target.args[1], s.training_data, r.series, r.row, s.context, programs());
            sum += e * e;
        }
        benchmark::DoNotOptimize(sum / predictor_rows);
    }
    count_rows(state, predictor_rows);
}

}  // namespace

// Whole-data runs report milliseconds and predictor runs microseconds; whole_metric runs
// unweighted (0) and weighted (1).
BENCHMARK(whole_metric)->ArgName("weighted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(whole_bare_block)->Unit(benchmark::kMillisecond);
BENCHMARK(whole_one_row)->Unit(benchmark::kMillisecond);
BENCHMARK(predictor_metric)->Unit(benchmark::kMicrosecond);
BENCHMARK(predictor_bare_block)->Unit(benchmark::kMicrosecond);
BENCHMARK(predictor_one_row)->Unit(benchmark::kMicrosecond);
