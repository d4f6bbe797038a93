// The whole search on y = 2.5 cos(x3) + x0^2 - 0.5 over 500 rows of five
// inputs in [-3, 3]: row evaluations and generations per second with one and
// with two islands, and what the block evaluator alone reaches on the same
// programs and predictor rows.
//
// The islands run at normal priority so that the figures do not depend on
// what else the machine is doing, and without the linear fitting worker,
// which would otherwise share the cores for the first 30 seconds. The
// measuring window is GLIMRA_SEARCH_BENCH_SECONDS long (default 20), after a
// warm-up of 3 seconds.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "evo/engine/evaluate.hpp"
#include "evo/engine/search_session.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "kel/rand48.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/parser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double window_seconds() {
    const char* s = std::getenv("GLIMRA_SEARCH_BENCH_SECONDS");
    const double v = s ? std::atof(s) : 0.0;
    return v > 0 ? v : 20.0;
}

std::shared_ptr<evo::Settings> five_inputs() {
    auto s = std::make_shared<evo::Settings>();
    s->context.variable_names = {"x0", "x1", "x2", "x3", "x4", "y"};
    s->context.num_inputs = 6;
    s->context.allowed_raw_vars = {0, 1, 2, 3, 4, 5};
    s->variable_options.resize(6);
    kel::Rand48 rng(7);
    math::Data_series series;
    series.x.resize(6, 500);
    for (int r = 0; r < 500; ++r) {
        for (int i = 0; i < 5; ++i) series.x[i][r] = rng.uniform_real(-3.0, 3.0);
        series.x[5][r] = 2.5 * std::cos(series.x[3][r]) + series.x[0][r] * series.x[0][r] - 0.5;
    }
    s->data.series.push_back(std::move(series));
    s->data.compute_stats();
    s->set_target(math::parse_expression("y = f(x0, x1, x2, x3, x4)", s->context), false);
    return s;
}

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// CPU time of the whole process: the islands, plus a sleeping main thread.
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
// CPU time of the calling thread.
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Rows per CPU second the block evaluator reaches on the island's programs
// and its best predictor's rows, scoring them the way the plain metric does
// (single precision, both sides), without the metric's own arithmetic; and
// the same through the metric. CPU seconds, so that other load on the
// machine does not bend the figure.
struct Alone {
    double evaluator_rows_per_second = 0;
    double metric_rows_per_second = 0;
};

Alone block_evaluator_alone(const evo::Coevolution_system& island, const evo::Settings& settings) {
    std::vector<math::Row_ref> rows;
    evo::predictor_row_refs(island.best_predictor().encoding, rows);
    const auto& members = island.solutions.members;
    Alone out;
    if (rows.empty() || members.empty()) return out;
    math::Block_evaluator evaluator;
    evaluator.set_target(settings.target);
    std::vector<float> left(rows.size()), right(rows.size());
    float* sides[2] = {left.data(), right.data()};
    const int rounds = 400;
    double t0 = thread_cpu_seconds();
    for (int k = 0; k < rounds; ++k)
        for (const auto& m : members)
            evaluator.evaluate_sides(m.encoding.equations, settings.training_data, math::Row_span::list(rows),
                                     settings.context, sides);
    double seconds = thread_cpu_seconds() - t0;
    const double total = double(rounds) * double(members.size()) * double(rows.size());
    out.evaluator_rows_per_second = total / seconds;
    t0 = thread_cpu_seconds();
    double sink = 0;
    for (int k = 0; k < rounds; ++k)
        for (const auto& m : members)
            sink += evo::evaluate_metric(settings.fitness_metric, m.encoding.equations, rows, settings.training_data,
                                         settings);
    benchmark::DoNotOptimize(sink);
    seconds = thread_cpu_seconds() - t0;
    out.metric_rows_per_second = total / seconds;
    return out;
}

void search_islands(benchmark::State& state) {
    const int islands = int(state.range(0));
    const auto settings = five_inputs();
    evo::Search_session session(12345u);
    session.set_worker_priority(evo::Thread_priority::normal);
    session.set_settings(settings, islands);
    session.start(true, 0, 0);
    sleep_for(3.0);

    double evaluations = 0, generations = 0, seconds = 0, cpu = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = process_cpu_seconds();
        const evo::Search_progress p0 = session.progress();
        sleep_for(window_seconds());
        const auto t1 = Clock::now();
        const double c1 = process_cpu_seconds();
        const evo::Search_progress p1 = session.progress();
        cpu += c1 - c0;
        const double dt = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(dt);
        evaluations += double(p1.evaluations - p0.evaluations);
        generations += double(p1.generations - p0.generations);
        seconds += dt;
    }
    session.stop();

    state.counters["evals_per_s"] = evaluations / seconds;
    state.counters["evals_per_s_per_island"] = evaluations / seconds / islands;
    // progress() reports the average generation of the islands.
    state.counters["gens_per_s_per_island"] = generations / seconds;
    // How much of its cores the search got (other load on the machine takes
    // the rest), and the rate per CPU second, which that load does not bend.
    state.counters["cpu_per_island"] = cpu / seconds / islands;
    state.counters["evals_per_cpu_s"] = evaluations / cpu;
    const Alone alone = block_evaluator_alone(session.island_snapshot(0), *settings);
    state.counters["block_alone_rows_per_cpu_s"] = alone.evaluator_rows_per_second;
    state.counters["metric_alone_rows_per_cpu_s"] = alone.metric_rows_per_second;
    // An island's rows per CPU second against the evaluator's alone.
    state.counters["island_share_of_block"] = evaluations / cpu / alone.evaluator_rows_per_second;
}
BENCHMARK(search_islands)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// What the machine gives two threads that share nothing: the block evaluator
// alone on evolved programs, on one and on two threads at once. The ratio of
// the two is the most the islands can scale by here.
void machine_scaling(benchmark::State& state) {
    const int threads = int(state.range(0));
    const auto settings = five_inputs();
    evo::Search_session session(12345u);
    session.set_worker_priority(evo::Thread_priority::normal);
    session.set_settings(settings, 1);
    session.start(true, 0, 0);
    sleep_for(3.0);
    session.stop();
    const evo::Coevolution_system island = session.island_snapshot(0);
    std::vector<math::Row_ref> rows;
    evo::predictor_row_refs(island.best_predictor().encoding, rows);

    double total = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<double> counted(std::size_t(threads), 0.0);
        std::vector<std::thread> workers;
        const auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                math::Block_evaluator evaluator;
                evaluator.set_target(settings->target);
                std::vector<float> left(rows.size()), right(rows.size());
                float* sides[2] = {left.data(), right.data()};
                double n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    for (const auto& m : island.solutions.members)
                        evaluator.evaluate_sides(m.encoding.equations, settings->training_data,
                                                 math::Row_span::list(rows), settings->context, sides);
                    n += double(island.solutions.members.size() * rows.size());
                }
                counted[std::size_t(t)] = n;
            });
        }
        sleep_for(window_seconds() / 2);
        stop = true;
        for (auto& w : workers) w.join();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dt);
        for (double n : counted) total += n / dt;
    }
    state.counters["rows_per_s"] = total / double(state.iterations());
    state.counters["rows_per_s_per_thread"] = total / double(state.iterations()) / threads;
}
BENCHMARK(machine_scaling)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
