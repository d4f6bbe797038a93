// The whole search on y = 2.5 cos(x3) + x0^2 - 0.5 over 500 rows of five
// inputs in [-3, 3]: row evaluations and generations per second with one and
// with two islands, and what the block evaluator alone reaches on the same
// programs and predictor rows.
//
// The islands run at normal priority so that the figures do not depend on
// what else the machine is doing, and without the linear fitting worker,
// which would otherwise share the cores for the first 30 seconds. After a
// warm-up of 3 seconds the measuring window (GLIMRA_SEARCH_BENCH_SECONDS,
// default 20) is cut into five slices; the counters give the rates over the
// whole window and over its best slice ("_best"), which is the figure to
// compare on a machine shared with other work. "_per_cpu_s" rates divide by
// the CPU time the process got instead of the wall time.
//
// separate_sessions runs the same search as one or two sessions that share
// nothing, and machine_scaling the block evaluator alone on one or two
// threads: together they tell the machine's own scaling from the engine's.

#include <benchmark/benchmark.h>

#include <algorithm>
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
constexpr int slices = 5;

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
// The whole process: the search threads, plus a main thread that sleeps.
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Rates over a window cut into slices: in total and in the best slice.
struct Rates {
    double count = 0, seconds = 0, cpu = 0, generations = 0;
    double best_per_s = 0, best_per_cpu_s = 0;

    void add(double n, double dt, double dcpu, double gens) {
        count += n;
        seconds += dt;
        cpu += dcpu;
        generations += gens;
        best_per_s = std::max(best_per_s, n / dt);
        if (dcpu > 0) best_per_cpu_s = std::max(best_per_cpu_s, n / dcpu);
    }
};

// Measures `read` (a running count) and `gens` over the window, slice by
// slice.
template <class Count, class Gens>
Rates measure(Count read, Gens gens) {
    Rates r;
    for (int k = 0; k < slices; ++k) {
        const auto t0 = Clock::now();
        const double c0 = process_cpu_seconds();
        const double n0 = read(), g0 = gens();
        sleep_for(window_seconds() / slices);
        const double n1 = read(), g1 = gens();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        r.add(n1 - n0, dt, process_cpu_seconds() - c0, g1 - g0);
    }
    return r;
}

// Rows per CPU second the block evaluator reaches on the island's programs
// and its best predictor's rows, scoring them the way the plain metric does
// (single precision, both sides), without the metric's own arithmetic; and
// the same through the metric. The best of five runs.
struct Alone {
    double evaluator = 0;
    double metric = 0;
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
    const int rounds = 300;
    const double per_run = double(rounds) * double(members.size()) * double(rows.size());
    double sink = 0;
    for (int run = 0; run < slices; ++run) {
        double t0 = thread_cpu_seconds();
        for (int k = 0; k < rounds; ++k)
            for (const auto& m : members)
                evaluator.evaluate_sides(m.encoding.equations, settings.training_data, math::Row_span::list(rows),
                                         settings.context, sides);
        out.evaluator = std::max(out.evaluator, per_run / (thread_cpu_seconds() - t0));
        t0 = thread_cpu_seconds();
        for (int k = 0; k < rounds; ++k)
            for (const auto& m : members)
                sink += evo::evaluate_metric(settings.fitness_metric, m.encoding.equations, rows,
                                             settings.training_data, settings);
        out.metric = std::max(out.metric, per_run / (thread_cpu_seconds() - t0));
    }
    benchmark::DoNotOptimize(sink);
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

    Rates r;
    for (auto _ : state) {
        // progress() reads the counters first and then moves candidates onto
        // the front; its generations are the islands' average.
        r = measure([&] { return double(settings->evaluations.value()); },
                    [&] { return double(session.progress().generations); });
        state.SetIterationTime(r.seconds);
    }
    session.stop();

    state.counters["evals_per_s"] = r.count / r.seconds;
    state.counters["evals_per_s_best"] = r.best_per_s;
    state.counters["evals_per_cpu_s_best"] = r.best_per_cpu_s;
    state.counters["gens_per_s_per_island"] = r.generations / r.seconds;
    // How much of its cores the search got: other load takes the rest.
    state.counters["cpu_per_island"] = r.cpu / r.seconds / islands;
    const Alone alone = block_evaluator_alone(session.island_snapshot(0), *settings);
    state.counters["block_alone_rows_per_cpu_s"] = alone.evaluator;
    state.counters["metric_alone_rows_per_cpu_s"] = alone.metric;
    // An island's rows per CPU second against the evaluator's alone.
    state.counters["island_share_of_block"] = r.best_per_cpu_s / alone.evaluator;
}
BENCHMARK(search_islands)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void separate_sessions(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<std::shared_ptr<evo::Settings>> settings;
    std::vector<std::unique_ptr<evo::Search_session>> sessions;
    for (int i = 0; i < n; ++i) {
        settings.push_back(five_inputs());
        sessions.push_back(std::make_unique<evo::Search_session>(std::uint32_t(100 + i)));
        sessions.back()->set_worker_priority(evo::Thread_priority::normal);
        sessions.back()->set_settings(settings.back(), 1);
        sessions.back()->start(true, 0, 0);
    }
    sleep_for(3.0);
    Rates r;
    for (auto _ : state) {
        r = measure(
            [&] {
                double e = 0;
                for (const auto& s : settings) e += double(s->evaluations.value());
                return e;
            },
            [] { return 0.0; });
        state.SetIterationTime(r.seconds);
    }
    for (auto& s : sessions) s->stop();
    state.counters["evals_per_s"] = r.count / r.seconds;
    state.counters["evals_per_s_best"] = r.best_per_s;
    state.counters["evals_per_cpu_s_best"] = r.best_per_cpu_s;
}
BENCHMARK(separate_sessions)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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

    std::atomic<bool> stop{false};
    struct alignas(64) Cell {
        std::atomic<double> rows{0.0};
    };
    std::vector<Cell> counted(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            math::Block_evaluator evaluator;
            evaluator.set_target(settings->target);
            std::vector<float> left(rows.size()), right(rows.size());
            float* sides[2] = {left.data(), right.data()};
            while (!stop.load(std::memory_order_relaxed)) {
                for (const auto& m : island.solutions.members)
                    evaluator.evaluate_sides(m.encoding.equations, settings->training_data,
                                             math::Row_span::list(rows), settings->context, sides);
                std::atomic<double>& n = counted[std::size_t(t)].rows;
                n.store(n.load() + double(island.solutions.members.size() * rows.size()));
            }
        });
    }
    Rates r;
    for (auto _ : state) {
        r = measure(
            [&] {
                double n = 0;
                for (const auto& c : counted) n += c.rows.load();
                return n;
            },
            [] { return 0.0; });
        state.SetIterationTime(r.seconds);
    }
    stop = true;
    for (auto& w : workers) w.join();
    state.counters["rows_per_s"] = r.count / r.seconds;
    state.counters["rows_per_s_best"] = r.best_per_s;
}
BENCHMARK(machine_scaling)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
