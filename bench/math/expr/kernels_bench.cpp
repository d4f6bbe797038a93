// Per-operator kernel throughput: one dispatch per group of lanes, as the
// register evaluators call it. Reported as values per second.

#include <benchmark/benchmark.h>

#include <vector>

#include "math/expr/kernels.hpp"

namespace {

using namespace math;

template <class T, int Lanes>
void kernel_lanes(benchmark::State& state) {
    const Op o(static_cast<op::OP_ID>(state.range(0)));
    constexpr int groups = 256;
    std::vector<T> a(groups * Lanes), b(groups * Lanes), c(groups * Lanes), out(groups * Lanes);
    for (int i = 0; i < groups * Lanes; ++i) {
        a[i] = static_cast<T>(0.01 * i - 3);
        b[i] = static_cast<T>(0.5 + 0.001 * i);
        c[i] = static_cast<T>(2 - 0.002 * i);
    }
    for (auto _ : state) {
        for (int g = 0; g < groups; ++g)
            kernel::apply_lanes<T, Lanes>(o, &a[g * Lanes], &b[g * Lanes], &c[g * Lanes], &out[g * Lanes]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * groups * Lanes);
    state.SetLabel(op::op_name(o.id));
}

void ops(benchmark::internal::Benchmark* b) {
    for (int id : {op::add, op::multiply, op::divide, op::sin, op::exp, op::pow, op::less, op::if_, op::round,
                   op::factorial, op::erf})
        b->Arg(id);
}

BENCHMARK_TEMPLATE(kernel_lanes, double, 1)->Apply(ops);
BENCHMARK_TEMPLATE(kernel_lanes, double, 2)->Apply(ops);
BENCHMARK_TEMPLATE(kernel_lanes, float, 4)->Apply(ops);

}  // namespace
