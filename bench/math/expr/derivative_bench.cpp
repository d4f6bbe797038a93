// Speed of derivatives and structural rewrites: the slope of a 33-node
// formula at one row (the per-row cost of the slope metrics), of a
// 1,000-deep chain (the deepest tree a loader admits; every level evaluates
// its argument again), and nesting, flattening and isolating on a sum of
// 5,000 terms.

#include <cmath>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/derivative.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/rewrite.hpp"

namespace {

using namespace math;

// x(i) is a shorthand for the variable of input i, used by typical_formula and long_sum.
Expression x(int i) { return make_variable(i); }

// The single row holds 0.3, 0.5 and 0.7 in columns 0, 1 and 2 (0.3 + 0.2c).
Data_set one_row() {
    Data_set data;
    data.series.resize(1);
    data.series[0].x.resize(3, 1);
    for (int c = 0; c < 3; ++c) data.series[0].x.cols[std::size_t(c)][0] = 0.3 + 0.2 * c;
    data.hash = "derivative-bench";
    return data;
}

// Three inputs named x0 to x2, all listed in allowed_raw_vars, matching the three columns of
// one_row.
Context three_inputs() {
    Context ctx;
    ctx.variable_names = {"x0", "x1", "x2"};
    ctx.num_inputs = 3;
    ctx.allowed_raw_vars = {0, 1, 2};
    return ctx;
}

/// A search-sized formula: 33 nodes of arithmetic, sin, cos and exp over three inputs.
Expression typical_formula() {
    Expression t1 = make_multiply(make_constant(1.7), Expression(op::sin, make_multiply(x(0), x(1))));
    Expression t2 = make_divide(Expression(op::cos, make_subtract(x(2), make_constant(0.4))),
                                make_add(make_constant(1.0), make_multiply(x(0), x(0))));
    Expression t3 = make_multiply(make_exp(make_negate(x(1))), make_add(x(2), make_constant(2.5)));
    Expression t4 = make_subtract(make_multiply(x(0), make_multiply(x(1), x(2))), make_constant(0.1));
    return make_add(make_add(std::move(t1), std::move(t2)), make_add(std::move(t3), std::move(t4)));
}

Expression long_sum(int terms) {
    std::vector<Expression> args;
    // i % 3 cycles through x0, x1 and x2. The terms go into one n-ary add with all 5,000
    // arguments, not a nest of pairs, so nest_binary gets the full width to rebuild.
    for (int i = 0; i < terms; ++i) args.push_back(x(i % 3));
    return Expression(Op(op::add), std::move(args));
}

void BM_derivative_typical_formula(benchmark::State& state) {
    const Data_set data = one_row();
    const Context ctx = three_inputs();
    const Expression e = typical_formula();
    for (auto _ : state) benchmark::DoNotOptimize(derivative(e, data, 0, 0, ctx, 0));
    state.SetItemsProcessed(state.iterations());
    // The node count is reported next to the timing so the per-call cost can be read against the
    // tree size.
    state.counters["nodes"] = double(e.node_count());
}
BENCHMARK(BM_derivative_typical_formula);

void BM_derivative_deep_chain(benchmark::State& state) {
    const Data_set data = one_row();
    const Context ctx = three_inputs();
    Expression e = x(0);
    // Each pass wraps the chain in one more sin, starting after the bare variable, so the chain
    // ends with max_archive_depth nodes: x0 plus max_archive_depth − 1 sins. For a depth of 1,000
    // that is 999 sins.
    for (std::size_t i = 1; i < Expression::max_archive_depth; ++i) e = Expression(op::sin, std::move(e));
    for (auto _ : state) benchmark::DoNotOptimize(derivative(e, data, 0, 0, ctx, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_derivative_deep_chain)->Unit(benchmark::kMillisecond);

void BM_nest_then_flatten_5000_terms(benchmark::State& state) {
    const Expression flat = long_sum(5000);
    for (auto _ : state) {
        // The copy sits inside the timed loop, so every iteration nests a fresh flat sum. The
        // timing includes the copy of 5,000 arguments.
        Expression e = flat;
        nest_binary(e);
        flatten(e);
        benchmark::DoNotOptimize(e.args.size());
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_nest_then_flatten_5000_terms)->Unit(benchmark::kMicrosecond);

void BM_isolate_call_first_of_5000_terms(benchmark::State& state) {
    Expression sum = long_sum(5000);
    // The first term is replaced with a call of function 0 on x0, so the call sits at the front of
    // the 5,000-term sum.
    sum.args[0] = Expression(Op::make_function(0), {x(0)});
    // The equation is x2 = sum, with the call on the right side.
    const Expression equation(op::equation_equal, make_variable(2), std::move(sum));
    for (auto _ : state) {
        // left and right are fresh each iteration, so no output from an earlier call carries over.
        Expression left, right;
        benchmark::DoNotOptimize(isolate_function_call(equation, left, right));
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_isolate_call_first_of_5000_terms)->Unit(benchmark::kMicrosecond);

}  // namespace
