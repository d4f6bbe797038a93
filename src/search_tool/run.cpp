// The search loop of glimra-search: a local session polled like a client.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "evo/engine/search_session.hpp"
#include "evo/engine/thread_priority.hpp"
#include "evo/settings/settings.hpp"
#include "search_tool/peers.hpp"
#include "search_tool/search_tool.hpp"

namespace glimra {

namespace {

/// Candidates the islands reported before the stop, and linear fitting
/// results still queued, reach the front through further progress requests
/// (each takes up to 100 candidates but one fitting result). Nothing is
/// added to the queues once the workers have stopped, so this ends; the
/// bound is a guard all the same.
constexpr int max_drain_requests = 100000;

double best_error(const evo::Solution_front& front) {
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const evo::Solution_item& item : front.front)
        if (std::isnan(best) || item.metrics[0] < best) best = item.metrics[0];
    return best;
}

}  // namespace

std::string progress_line(double elapsed, double limit, std::int64_t generations, double evaluations_per_second,
                          double best_error, std::size_t front_size) {
    char line[256];
    std::snprintf(line, sizeof line, "%.1f/%g s  generations %lld  evaluations/s %.3g  best error %.4g  front %zu",
                  elapsed, limit, static_cast<long long>(generations), evaluations_per_second, best_error,
                  front_size);
    return line;
}

Run_result run_search(const Tool_search& search, const Tool_options& options, const Run_hooks& hooks) {
    using clock = std::chrono::steady_clock;
    const auto since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };

    evo::Search_session session(options.seed);
    // The budget is wall-clock time, so the islands must not wait for every
    // other program on the machine, as a server's idle search does.
    session.set_worker_priority(evo::Thread_priority::normal);
    session.set_settings(search.settings.search, options.cores);
    // With peers the search spreads over them too; the loop then serves
    // their connections while it waits, and its progress is the tree's.
    std::unique_ptr<Tool_peers> peers;
    if (!options.peers.empty()) peers = std::make_unique<Tool_peers>(options.peers, search.settings.search, &std::cerr);
    const int fit_first = peers ? peers->local_slice() : 0;
    const int fit_end = peers ? peers->servers() : 1;
    if (peers) std::cerr << "Local search: linear fitting slice " << fit_first << " of " << fit_end << std::endl;

    Run_result result;
    evo::Search_progress progress;
    const auto start = clock::now();
    auto last_plain_report = start;
    session.start(true, fit_first, fit_end);
    for (;;) {
        const double left = options.seconds - since(start);
        const auto pause = std::min<std::chrono::duration<double>>(hooks.poll_interval,
                                                                  std::chrono::duration<double>(std::max(left, 0.0)));
        if (peers)
            peers->serve(pause);
        else
            std::this_thread::sleep_for(pause);
        progress = session.progress();
        if (peers) progress.merge(peers->progress());
        const double elapsed = since(start);
        const bool interrupted = hooks.interrupted();
        const bool done = interrupted || elapsed >= options.seconds ||
                          (options.generations && progress.generations >= *options.generations);
        if (hooks.terminal || done || clock::now() - last_plain_report >= hooks.plain_report_interval) {
            hooks.report(progress_line(elapsed, options.seconds, progress.generations,
                                       elapsed > 0 ? static_cast<double>(progress.evaluations) / elapsed : 0.0,
                                       best_error(progress.front), progress.front.front.size()) +
                        (peers ? "  cores " + std::to_string(progress.cores_in_use) : std::string()));
            last_plain_report = clock::now();
        }
        if (done) {
            if (peers) result.cores = progress.cores_in_use;
            result.interrupted = interrupted;
            result.seconds = elapsed;
            break;
        }
    }
    session.stop();
    if (peers) peers->stop();
    for (int i = 0; i < max_drain_requests && (session.candidates_size() > 0 || session.fitting_results_size() > 0);
         ++i)
        progress = session.progress();
    result.left_queued = session.candidates_size() + session.fitting_results_size();
    if (peers) progress.merge(peers->progress());

    result.generations = progress.generations;
    result.evaluations = progress.evaluations;
    result.front = std::move(progress.front);
    return result;
}

}  // namespace glimra
