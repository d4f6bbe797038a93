// Per-operator kernel throughput: one dispatch per group of lanes, as the
// one-row, pair and quad evaluators call it, and one per block of 1024
// values, as the block evaluators do. Reported as values per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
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

/// One operator over a block of 1024 values (apply_block), in the
/// instruction set chosen for this processor.
template <class T>
void kernel_block(benchmark::State& state) {
    const Op o(static_cast<op::OP_ID>(state.range(0)));
    constexpr std::size_t n = 1024;
    std::vector<T> a(n), b(n), c(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = static_cast<T>(0.01 * double(i) - 3);
        b[i] = static_cast<T>(0.5 + 0.001 * double(i));
        c[i] = static_cast<T>(2 - 0.002 * double(i));
    }
    for (auto _ : state) {
        kernel::apply_block(o, a.data(), b.data(), c.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(n));
    state.SetLabel(std::string(op::op_name(o.id)) + ", " + kernel::vector_isa_name(kernel::vector_isa()));
}

void ops(benchmark::internal::Benchmark* b) {
    for (int id : {op::add, op::multiply, op::divide, op::sin, op::exp, op::pow, op::less, op::if_, op::round,
                   op::factorial, op::erf})
        b->Arg(id);
}

BENCHMARK_TEMPLATE(kernel_lanes, double, 1)->Apply(ops);
BENCHMARK_TEMPLATE(kernel_lanes, double, 2)->Apply(ops);
BENCHMARK_TEMPLATE(kernel_lanes, float, 4)->Apply(ops);
BENCHMARK_TEMPLATE(kernel_block, double)->Apply(ops);
BENCHMARK_TEMPLATE(kernel_block, float)->Apply(ops);

}  // namespace
