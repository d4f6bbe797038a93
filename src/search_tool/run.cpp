// The search loop of glimra-search: a local session polled like a client.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include <Eigen/Core>
#include <Eigen/QR>

#include "evo/engine/search_session.hpp"
#include "evo/engine/thread_priority.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/printer.hpp"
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

/// Least-squares linear models of the target's left side on the arguments
/// of f over the training rows: "f = c0 + c1*a + c2*b ..." over every
/// argument, then, for programs too short to hold that, without the
/// argument that contributes least (weight times spread), one at a time.
/// None unless the target is "left = f(arguments)" with plain variables as
/// arguments. A search ought to do at least as well as these models, and on
/// noisy data of many inputs the islands take long to assemble them.
std::vector<std::string> least_squares_seeds(const evo::Search_settings& s) {
    const math::Expression& t = s.target;
    if (t.op.id != math::op::equation_equal || t.args.size() != 2 || t.args[1].op.id != math::op::f_) return {};
    const std::vector<math::Expression>& inputs = t.args[1].args;
    if (inputs.empty() || inputs.size() > 100) return {};
    for (const math::Expression& a : inputs)
        if (a.op.id != math::op::variable) return {};
    std::vector<math::Row_ref> rows;
    for (std::size_t k = 0; k < s.training_data.series.size(); ++k)
        for (int r = 0; r < s.training_data.series[k].rows() && rows.size() < 10000; ++r)
            rows.push_back(math::Row_ref{std::int32_t(k), r});
    if (rows.size() <= inputs.size() + 1) return {};
    const Eigen::Index n = Eigen::Index(rows.size());
    Eigen::MatrixXd X(n, Eigen::Index(inputs.size()));
    Eigen::VectorXd y(n);
    std::vector<double> values(rows.size());
    math::Block_evaluator& ev = math::thread_block_evaluator();
    const auto column = [&](const math::Expression& e) {
        ev.evaluate_tree(e, s.training_data, math::Row_span::list(rows), s.context, nullptr, values.data());
        return Eigen::Map<const Eigen::VectorXd>(values.data(), n);
    };
    for (std::size_t j = 0; j < inputs.size(); ++j) X.col(Eigen::Index(j)) = column(inputs[j]);
    y = column(t.args[0]);
    if (!X.allFinite() || !y.allFinite()) return {};

    std::vector<std::size_t> active(inputs.size());
    for (std::size_t j = 0; j < active.size(); ++j) active[j] = j;
    std::vector<std::string> out;
    while (!active.empty()) {
        Eigen::MatrixXd A(n, Eigen::Index(active.size() + 1));
        A.col(0).setOnes();
        for (std::size_t j = 0; j < active.size(); ++j) A.col(Eigen::Index(j + 1)) = X.col(Eigen::Index(active[j]));
        const Eigen::VectorXd w = A.colPivHouseholderQr().solve(y);
        if (!w.allFinite()) break;
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", w[0]);
        std::string text = std::string("f = ") + number;
        std::size_t weakest = 0;
        double least = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < active.size(); ++j) {
            const Eigen::Index c = Eigen::Index(j + 1);
            std::snprintf(number, sizeof number, "%.17g", w[c]);
            text += std::string(" + (") + number + ")*" + math::print_plain(inputs[active[j]], s.context, "%.17g");
            const double mean = A.col(c).mean();
            const double contribution = std::fabs(w[c]) * std::sqrt((A.col(c).array() - mean).square().mean());
            if (contribution < least) {
                least = contribution;
                weakest = j;
            }
        }
        out.push_back(std::move(text));
        active.erase(active.begin() + std::ptrdiff_t(weakest));
    }
    return out;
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
    // The first that a program can hold: the longer ones are refused.
    for (const std::string& seed : least_squares_seeds(*search.settings.search))
        if (session.add_solution(seed, 0)) break;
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
