// What preparing the data of a search costs: rows x 10 columns (the row
// number and nine data columns), three normalised columns, one filter and
// interpolated gaps in two columns, then the automatic split.
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "evo/settings/settings.hpp"
#include "math/expr/parser.hpp"

namespace {

evo::Settings make_settings(int rows) {
    constexpr int columns = 10;
    evo::Settings s;
    s.context.variable_names = {"<row>"};
    for (int j = 1; j < columns; ++j) s.context.variable_names.push_back("x" + std::to_string(j));
    s.context.num_inputs = columns;
    for (int j = 0; j < columns; ++j) s.context.allowed_raw_vars.push_back(j);
    s.variable_options.resize(columns);

    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    s.data.series.resize(1);
    math::Data_series& series = s.data.series[0];
    series.x.resize(columns, rows);
    for (int r = 0; r < rows; ++r) {
        series.x[0][r] = r + 1;
        for (int j = 1; j < columns; ++j) series.x[j][r] = normal(gen);
    }
    // One gap in a hundred rows in two columns.
    for (int r = 3; r < rows; r += 100) {
        series.x[1][r] = std::numeric_limits<double>::quiet_NaN();
        series.x[2][r + 1 < rows ? r + 1 : r] = std::numeric_limits<double>::quiet_NaN();
    }
    for (int j : {1, 2}) {
        s.variable_options[j].missing = true;
        s.variable_options[j].missing_method = evo::Missing_method::interpolate;
    }
    for (int j : {3, 4, 5}) {
        auto& o = s.variable_options[j];
        o.normalized = true;
        o.normalized_offset = "mean(x" + std::to_string(j) + ")";
        o.normalized_scale = "std(x" + std::to_string(j) + ")";
    }
    // Keeps about 84% of the rows.
    s.variable_options[6].filter = true;
    s.variable_options[6].filter_expression = "x6 + 1";
    s.target = math::parse_expression("x1 = f(x2, x3, x4)", s.context);
    s.data.compute_stats();
    return s;
}

void BM_prepare(benchmark::State& state) {
    evo::Settings s = make_settings(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const evo::Preparation p = s.prepare(false, true);
        benchmark::DoNotOptimize(p.rows);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_prepare)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Complexity(benchmark::oNLogN);

}  // namespace
