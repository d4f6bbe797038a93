// Costs of the data set operations a search start pays once per message:
// statistics, the split and the archive round trip.
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "kel/archive.hpp"
#include "math/data/data_set.hpp"

namespace {

// The fixed seed 42 gives every run the same standard normal values, so timings compare across
// runs. After resize(columns, rows) the first index picks the column, so x[j][i] is column j, row
// i.
math::Data_set make_set(int rows, int columns) {
    std::mt19937_64 gen(42);
    std::normal_distribution<double> d;
    math::Data_set set;
    set.series.resize(1);
    set.series[0].x.resize(columns, rows);
    for (int j = 0; j < columns; ++j)
        for (int i = 0; i < rows; ++i) set.series[0].x[j][i] = d(gen);
    // Statistics are filled before returning, so every benchmark starts from a set that already
    // has them.
    set.compute_stats();
    return set;
}

void BM_compute_stats(benchmark::State& state) {
    math::Data_set set = make_set(static_cast<int>(state.range(0)), 5);
    for (auto _ : state) {
        set.compute_stats();
        benchmark::DoNotOptimize(set.x_stats.data());
    }
    // Items count cells, not rows. For example, 10,000 rows times 5 columns give 50,000 items per
    // iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
}
BENCHMARK(BM_compute_stats)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_split_shuffled(benchmark::State& state) {
    math::Data_set set = make_set(static_cast<int>(state.range(0)), 5);
    math::Data_set training, validation;
    for (auto _ : state) {
        // training and validation are declared outside the loop, so every call writes into the
        // same two sets.
        set.split(0.5, 0.5, true, training, validation, true);
        benchmark::DoNotOptimize(training.series.data());
    }
    // Items count rows here, unlike BM_compute_stats, which counts cells.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_split_shuffled)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_text_archive_round_trip(benchmark::State& state) {
    const math::Data_set set = make_set(static_cast<int>(state.range(0)), 5);
    for (auto _ : state) {
        const std::string text = kel::save_text(set);
        math::Data_set back;
        kel::load_text(text, back);
        benchmark::DoNotOptimize(back.series.data());
    }
    // Bytes count the raw doubles and not the text length: rows × 5 columns × 8 bytes, so 100,000
    // rows give 4,000,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 5 * 8);
}
BENCHMARK(BM_text_archive_round_trip)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
