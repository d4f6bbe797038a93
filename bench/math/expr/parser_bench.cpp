// Speed of reading formula text: a 200-node formula, and an almost empty one
// that shows what building the grammar and its name tables costs each parse.
// Printing the same formula is measured alongside for comparison.

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "math/expr/context.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace {

math::Context make_context() {
    math::Context c;
    c.variable_names = {"x", "y", "z", "temperature", "pressure"};
    c.num_inputs = 5;
    c.allowed_raw_vars = {0, 1, 2, 3, 4};
    c.num_functions = 1;
    c.set_history(3, 5);
    return c;
}

/// -(t0 + t1 + ... + t21) - x, each term of 8 nodes such as sin(x*1.25 + z^2):
/// 22 * 8 + 21 additions + 3 = 200 nodes.
std::string make_formula() {
    static const char* vars[] = {"x", "y", "z", "temperature", "pressure"};
    static const char* calls[] = {"sin", "cos", "exp", "log", "sqrt"};
    std::string text = "-(";
    for (int i = 0; i < 22; ++i) {
        if (i) text += " + ";
        text += std::string(calls[i % 5]) + "(" + vars[i % 5] + "*" + std::to_string(i) + ".25 + " +
                vars[(i + 2) % 5] + "^2)";
    }
    return text + ") - x";
}

void parse_200_nodes(benchmark::State& state) {
    const math::Context context = make_context();
    const std::string text = make_formula();
    const math::Expression check = math::parse_expression(text, context);
    if (check.node_count() != 200) throw std::logic_error("the formula should have 200 nodes");
    for (auto _ : state) {
        math::Expression e;
        benchmark::DoNotOptimize(math::parse(text, context, e));
        benchmark::DoNotOptimize(e);
    }
    state.counters["nodes/s"] = benchmark::Counter(200.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(text.size()) + " characters");
}
BENCHMARK(parse_200_nodes);

void parse_one_variable(benchmark::State& state) {
    const math::Context context = make_context();
    const std::string text = "x";
    for (auto _ : state) {
        math::Expression e;
        benchmark::DoNotOptimize(math::parse(text, context, e));
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(parse_one_variable);

void print_200_nodes(benchmark::State& state) {
    const math::Context context = make_context();
    const math::Expression e = math::parse_expression(make_formula(), context);
    for (auto _ : state) benchmark::DoNotOptimize(math::print_plain(e, context, "%.15g"));
}
BENCHMARK(print_200_nodes);

}  // namespace
