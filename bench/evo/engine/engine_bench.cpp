// The engine's small building blocks: generator draws (variation makes about
// one per instruction field), front insertion, the processed cache's hash and
// the ridge search of the linear refit. Reported as items per second.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <Eigen/Core>

#include "evo/engine/least_squares.hpp"
#include "evo/engine/processed_cache.hpp"
#include "kel/rand48.hpp"
#include "math/front/pareto_front.hpp"

namespace {

// Draws per timed iteration. Each benchmark sums its draws into one value passed to DoNotOptimize
// so the loop cannot be dropped, and reports iterations times this count, so the rate is draws per
// second.
constexpr int draws = 1024;

void rand48_output(benchmark::State& state) {
    kel::Rand48 rng;
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (int i = 0; i < draws; ++i) sum += rng();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
BENCHMARK(rand48_output);

void rand48_uniform_int(benchmark::State& state) {
    kel::Rand48 rng;
    const int hi = int(state.range(0));
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < draws; ++i) sum += rng.uniform_int(0, hi);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
// Two upper bounds, 31 and the largest int, compare a narrow range with the widest one.
BENCHMARK(rand48_uniform_int)->Arg(31)->Arg(2147483647);

void rand48_event(benchmark::State& state) {
    kel::Rand48 rng;
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < draws; ++i) sum += rng.event(0.015);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
BENCHMARK(rand48_event);

void rand48_uniform_real(benchmark::State& state) {
    kel::Rand48 rng;
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < draws; ++i) sum += rng.uniform_real(-0.1, 0.1);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
BENCHMARK(rand48_uniform_real);

void rand48_normal(benchmark::State& state) {
    kel::Rand48 rng;
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < draws; ++i) sum += rng.normal(0.0, 0.1);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
BENCHMARK(rand48_normal);

void rand48_cauchy(benchmark::State& state) {
    kel::Rand48 rng;
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < draws; ++i) sum += rng.cauchy(0.0, 20.0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
BENCHMARK(rand48_cauchy);

// Insertion into a front that settles around state.range(0) entries.
void front_insert(benchmark::State& state) {
    const int width = int(state.range(0));
    std::mt19937 gen(1);
    std::vector<math::Pareto_item<int, 2>> items;
    // Each item lies near the line a + b = width: u comes from 0..width-1, and each objective adds
    // noise from 0..2, so for width 16, u = 5 and noises 1 and 2 the item is (6, 13). The gen()
    // calls sit in braced initialisers, which are evaluated left to right, so the items are the
    // same on every compiler.
    for (int i = 0; i < 4096; ++i) {
        const double u = double(gen() % unsigned(width));
        items.push_back({i, {u + double(gen() % 3), double(width) - u + double(gen() % 3)}});
    }
    for (auto _ : state) {
        // A fresh front each iteration, so every iteration times all 4096 insertions from empty;
        // the items were built before timing.
        math::Pareto_front<int, 2> f;
        for (const auto& x : items) f.insert(x);
        benchmark::DoNotOptimize(f.front.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(items.size()));
}
BENCHMARK(front_insert)->Arg(16)->Arg(256);

// A 32-instruction program of the kind the search makes.
evo::Solution random_solution(unsigned seed) {
    kel::Rand48 rng(seed);
    std::vector<math::RegisterOp> ops;
    for (int i = 0; i < 32; ++i) {
        // The first three instructions take ids from 0..2, later ones from 0..8.
        const int id = i < 3 ? rng.uniform_int(0, 2) : rng.uniform_int(0, 8);
        math::RegisterOp ins{math::Op(math::op::OP_ID(id))};
        ins.op.real = rng.cauchy(0, 20);
        // Every operand of instruction i (for i > 1) is an index below i, drawn with rng() % i;
        // instructions 0 and 1 get operand 0 throughout.
        for (std::int32_t& r : ins.r) r = i > 1 ? std::int32_t(rng() % unsigned(i)) : 0;
        ops.push_back(ins);
    }
    return evo::Solution({math::Bytecode(ops)});
}

void solution_hash(benchmark::State& state) {
    // Built once, so the loop times only the hash.
    const evo::Solution s = random_solution(3);
    for (auto _ : state) benchmark::DoNotOptimize(evo::solution_hash(s));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(solution_hash);

void processed_cache_lookup(benchmark::State& state) {
    evo::Processed_cache cache(650);
    std::vector<evo::Solution> pool;
    // 1000 programs from seeds 0..999, of which only the first 650 are inserted.
    for (unsigned i = 0; i < 1000; ++i) pool.push_back(random_solution(i));
    for (unsigned i = 0; i < 650; ++i) cache.insert(pool[i]);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.contains(pool[i]));
        // 7 and 1000 share no factor, so the index visits every pool entry once per 1000 steps.
        // Each cycle mixes the 650 inserted programs with the 350 never inserted, without walking
        // them in insertion order.
        i = (i + 7) % pool.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(processed_cache_lookup);

// The refit's shape: up to 5000 rows, a handful of terms.
void least_squares(benchmark::State& state) {
    const int n = int(state.range(0)), p = int(state.range(1));
    std::mt19937 gen(2);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd a(n, p);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        // Columns of a are standard normal and y is their row sum plus noise of spread 0.1, so the
        // exact fit has every coefficient near 1.
        for (int j = 0; j < p; ++j) a(i, j) = normal(gen);
        y[i] = a.row(i).sum() + 0.1 * normal(gen);
    }
    for (auto _ : state) benchmark::DoNotOptimize(evo::regularised_least_squares(a, y, true).data());
    // One item per solve whatever the shape, so rates across the three argument pairs compare
    // whole solves, not rows.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(least_squares)->Args({32, 4})->Args({5000, 4})->Args({5000, 16});

}  // namespace
