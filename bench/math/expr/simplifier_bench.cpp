// Speed of the simplifier on a typical 30-node search formula (the cost paid
// for every candidate a search reports), with and without expansion, and on
// a sum of 5,000 terms (the wide case the work budget bounds).

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/simplifier.hpp"

namespace {

using namespace math;

Context two_inputs() {
    Context ctx;
    ctx.variable_names = {"x", "y"};
    ctx.num_inputs = 2;
    ctx.allowed_raw_vars = {0, 1};
    return ctx;
}

// Redundant the way evolved formulas are: a factor of 1, a repeated term,
// foldable constants, a nested fraction and a difference.
Expression search_formula(const Context& ctx) {
    const std::string text = "1.5*x*sin(x - 0.3) + x*x/(2 + y) - 3*x + 0.2*exp(2 - y) + x*1";
    Expression e = parse_expression(text, ctx);
    if (e.op.id == op::constant) throw std::runtime_error("benchmark formula does not parse");
    return e;
}

void simplify_search_formula(benchmark::State& state) {
    const Context ctx = two_inputs();
    const Expression formula = search_formula(ctx);
    const bool expanding = state.range(0) != 0;
    for (auto _ : state) {
        Expression e = formula;
        benchmark::DoNotOptimize(simplify_expression_without_data(e, ctx, expanding));
    }
    state.counters["nodes"] = double(formula.node_count());
    Expression e = formula;
    simplify_expression_without_data(e, ctx, expanding);
    state.counters["nodes_after"] = double(e.node_count());
}
BENCHMARK(simplify_search_formula)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void simplify_wide_sum(benchmark::State& state) {
    const Context ctx = two_inputs();
    Expression sum(op::add);
    for (int i = 0; i < 5000; ++i)
        sum.args.push_back(make_multiply(make_constant(1 + i % 7), make_variable(i % 40)));
    for (auto _ : state) {
        Expression e = sum;
        benchmark::DoNotOptimize(simplify_expression_without_data(e, ctx, false));
    }
}
BENCHMARK(simplify_wide_sum)->Unit(benchmark::kMillisecond);

}  // namespace
