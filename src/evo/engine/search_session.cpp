/*
 * Runs a search as one Island_thread per island plus an optional linear-fitting thread, all
 * working on islands and settings the session owns. set_settings replaces the islands; start
 * spawns the workers; pause only asks them to stop, while stop also joins them, and the destructor
 * calls stop. progress() also feeds the front: it takes one fitting result and up to
 * candidates_per_progress queued candidates, optimises and refines them, and pushes what enters
 * back to islands as migrants. A recursive mutex guards the public calls, since stop, pause and
 * reset call one another while holding it.
 */
#include "evo/engine/search_session.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "evo/engine/evaluate.hpp"
#include "evo/engine/linear_fitting_population.hpp"
#include "evo/engine/polish.hpp"
#include "evo/engine/solution_text.hpp"
#include "evo/engine/thread_priority.hpp"
#include "evo/engine/variation.hpp"
#include "evo/settings/settings.hpp"
#include "kel/core_count.hpp"

namespace evo {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Seeds for island threads and for the fitting population are drawn from rng_ between 0 and
// max_seed.
constexpr int max_seed = 2147483647;

// A core count the session can divide by: core_count() may carry a
// command-line value that was never clamped.
int usable_core_count() { return std::max(kel::core_count(), 1); }

}  // namespace

Search_session::Search_session() : Search_session(std::nullopt) {}

// seeded_ makes fresh_fitting draw a fitting seed from rng_ only when the session itself was
// seeded.
Search_session::Search_session(std::optional<std::uint32_t> seed) : seeded_(seed.has_value()) {
    if (seed)
        rng_.seed(*seed);
    else
        rng_.seed_from_clock();
    // This runs after rng_ is seeded, so a drawn fitting seed follows from the session seed.
    fresh_fitting();
}

Search_session::~Search_session() {
    // No worker may outlive the islands and settings it works on.
    stop();
}

// worker_priority_ is read here, so a later set_worker_priority reaches the fitting population
// only when set_settings or reset calls this again.
void Search_session::fresh_fitting() {
    Linear_fitting_population::Options options;
    if (seeded_) options.seed = std::uint32_t(rng_.uniform_int(0, max_seed));
    options.idle_priority = worker_priority_ == Thread_priority::idle;
    fitting_ = std::make_unique<Linear_fitting_population>(std::move(options));
}

void Search_session::set_settings(std::shared_ptr<const Settings> settings, int island_count) {
    Lock lock(lock_);
    // The islands about to be replaced may still have workers on them.
    stop();
    settings_ = std::move(settings);

    // Every island copied from this prototype shares the session's candidate and migrant queues
    // through these pointers.
    Coevolution_system prototype;
    prototype.solutions.candidates = &candidates_;
    prototype.solutions.migrants = &migrants_;
    prototype.max_trainers = Coevolution_system::default_max_trainers;

    // 0 asks for one island per core; the floor of 1 covers a core count of 0 or less.
    int count = island_count == 0 ? kel::core_count() : island_count;
    count = std::max(count, 1);
    fresh_fitting();
    islands_.assign(std::size_t(count), prototype);
    for (std::size_t i = 0; i < islands_.size(); ++i) islands_[i].island_index = int(i);
}

// Asking for a stop before joining keeps the join from waiting out the whole fit.
void Search_session::join_fitting() {
    if (fitting_) fitting_->request_stop();
    if (fitting_thread_.joinable()) fitting_thread_.join();
}

void Search_session::stop_workers() {
    join_fitting();
    // Clearing releases the finished threads, along with the failure text they held.
    for (const auto& t : threads_) t->stop_and_join();
    threads_.clear();
}

void Search_session::start(bool fresh, int fit_first, int fit_end) {
    // Only the raise at the end is tried: a thread lowered to idle on Linux
    // may not be allowed back up, and this is the thread that serves the
    // network. The workers lower themselves.
    {
        Lock lock(lock_);
        // threads_ is empty after this, which the index-matched loop below relies on.
        stop_workers();
        // reset takes lock_ again; the recursive mutex allows it.
        if (fresh) reset();
        // Without settings nothing starts, and the session reports not running.
        if (!settings_) {
            running_ = false;
            return;
        }
        running_ = true;
        // Each thread gets its own seed from rng_, so a seeded session gives the same per-thread
        // seeds each start.
        for (std::size_t i = 0; i < islands_.size(); ++i)
            threads_.push_back(std::make_shared<Island_thread>(std::uint32_t(rng_.uniform_int(0, max_seed)),
                                                              worker_priority_));
        for (std::size_t i = 0; i < islands_.size(); ++i) threads_[i]->start(islands_[i], *settings_);

        // An empty range starts no fitting thread; for example, fit_first 0 with fit_end 0.
        if (fit_first < fit_end) {
            // The raw pointer stays valid: fitting_ is only replaced by fresh_fitting after stop
            // has joined this thread. The settings are held by a shared_ptr copy.
            Linear_fitting_population* fitting = fitting_.get();
            fitting->prepare_run();
            fitting_thread_ = std::thread([fitting, settings = settings_, fit_first, fit_end,
                                           seconds = fit_seconds_] {
                // The worker only ends early; the islands go on without it.
                try {
                    fitting->run(settings, fit_first, fit_end, seconds);
                } catch (const std::exception&) {
                }
            });
        }
    }
    set_current_thread_priority(Thread_priority::normal);
    set_current_thread_priority(Thread_priority::above_normal);
}

void Search_session::pause() {
    // Workers are only asked to stop; they are not joined, so is_running may stay true until they
    // finish.
    Lock lock(lock_);
    if (fitting_) fitting_->request_stop();
    for (const auto& t : threads_) t->request_stop();
    running_ = false;
}

void Search_session::stop() {
    Lock lock(lock_);
    // pause signals every worker first, so the joins in stop_workers do not wait on one worker
    // while the others still run.
    pause();
    stop_workers();
    running_ = false;
}

void Search_session::reset() {
    Lock lock(lock_);
    stop();
    // Settings keep the shared evaluation count, so a reset also sets it back to 0.
    if (settings_) settings_->evaluations.reset(0);
    fresh_fitting();
    for (Coevolution_system& island : islands_) island.reset();
    candidates_.clear();
    migrants_.clear();
    evaluations_ = 0;
    generations_ = 0;
    front_.clear();
    cores_in_use_ = 0;
}

bool Search_session::is_running() const {
    Lock lock(lock_);
    // This can return true after pause, while workers wind down.
    if (running_ || (fitting_ && fitting_->running())) return true;
    for (const auto& t : threads_)
        if (t->is_running()) return true;
    return false;
}

bool Search_session::enter_front(Solution_individual& individual) {
    // The optimised encoding is written back to individual, so callers get it even when the front
    // refuses it.
    optimise_candidate(individual.encoding, rng_, *settings_);
    Solution_item item;
    item.metrics = front_metrics(individual.encoding, *settings_, 0);
    item.object = individual;
    // The fit over every row is skipped for a candidate the front would refuse anyway.
    if (!front_.accepts(item)) return false;
    // Only candidates the front takes are worth the fit over every row.
    Solution_individual refined = individual;
    refine_candidate(refined.encoding, rng_, *settings_);
    // An unchanged refinement is inserted only once.
    if (refined.encoding == individual.encoding) return front_.insert(std::move(item));
    Solution_item better;
    better.metrics = front_metrics(refined.encoding, *settings_, 0);
    better.object = refined;
    // The refined one first: when it ties or beats the candidate as it came,
    // that one is refused.
    const bool refined_entered = front_.insert(std::move(better));
    // individual becomes the refined version only when the refined version entered; otherwise it
    // keeps the optimised one.
    const bool plain_entered = front_.insert(std::move(item));
    if (refined_entered) individual = std::move(refined);
    return refined_entered || plain_entered;
}

Search_progress Search_session::progress() {
    Lock lock(lock_);
    std::int64_t sum = 0;
    for (const Coevolution_system& island : islands_) sum += island.published_generation();
    // Integer division; for example, generations 10, 11 and 11 average to 32 / 3 = 10.
    generations_ = islands_.empty() ? 0 : sum / std::int64_t(islands_.size());
    if (settings_) evaluations_ = settings_->evaluations.value();
    // For example, 8 threads on 4 usable cores report 4; when nothing runs, the count is 0.
    cores_in_use_ = is_running() ? int(std::min<std::size_t>(threads_.size(), std::size_t(usable_core_count()))) : 0;

    if (settings_) {
        Solution_item item;
        if (fitting_ && fitting_->output().try_pop(item)) {
            Solution_individual copy = item.object;
            // A fitting result reaches the islands whether or not it enters the front; if it
            // entered, they get the possibly refined copy.
            migrants_.push(enter_front(copy) ? copy : item.object);
        }
        // At most candidates_per_progress candidates are handled per call; the rest wait in the
        // queue for later calls.
        for (int i = 0; i < candidates_per_progress && candidates_.try_pop(item); ++i) {
            Solution_individual copy = item.object;
            if (!enter_front(copy)) continue;
            // The islands get what entered the front: refined, and refitted
            // below, rather than what they sent.
            migrants_.push(copy);
            // A refit that changes the solution and enters the front is sent too, so islands may
            // get two versions of one candidate.
            if (linear_refit(copy.encoding, rng_, nullptr, *settings_) && enter_front(copy)) migrants_.push(copy);
        }
    }

    Search_progress p;
    p.evaluations = evaluations_;
    p.generations = generations_;
    // The caller gets a copy, so later front changes do not reach it.
    p.front = front_;
    p.cores_in_use = cores_in_use_;
    return p;
}

// Fails without settings or when the text does not read as a solution.
bool Search_session::add_solution(const std::string& text, std::int64_t age) {
    Lock lock(lock_);
    if (!settings_) return false;
    Solution_individual individual;
    if (!read_solution_text(text, *settings_, individual.encoding)) return false;
    individual.age = age;
    for (std::size_t k = 0; k < individual.encoding.equations.size(); ++k)
        repair_program(individual.encoding.equations[k], k, rng_, *settings_);
    Solution_item item;
    item.metrics = front_metrics(individual.encoding, *settings_, 0);
    item.object = individual;
    // Queued as a candidate, it is considered for the front on the next progress call; the migrant
    // copies reach the islands as well.
    candidates_.push(std::move(item));
    for (std::size_t i = 0; i < islands_.size(); ++i)
        for (int c = 0; c < injected_copies_per_island; ++c) migrants_.push(individual);
    return true;
}

Solution_individual Search_session::random_individual() {
    Lock lock(lock_);
    if (islands_.empty()) return Solution_individual{};
    const Coevolution_system& first = islands_.front();
    // The first island's state lock is held while reading, since its thread may be changing the
    // members.
    std::lock_guard<std::mutex> state(first.state_mutex());
    const auto& members = first.solutions.members;
    if (members.empty()) return Solution_individual{};
    // The index is drawn between 0 and members.size() - 1.
    return members[std::size_t(rng_.uniform_int(0, int(members.size()) - 1))];
}

std::size_t Search_session::fitting_results_size() const {
    Lock lock(lock_);
    return fitting_ ? fitting_->output().size() : 0;
}

void Search_session::set_fit_time_limit(int seconds) {
    Lock lock(lock_);
    // fit_seconds_ is captured at start, so the new limit reaches only a fitting thread started
    // later.
    fit_seconds_ = seconds;
}

void Search_session::set_worker_priority(Thread_priority priority) {
    Lock lock(lock_);
    // Island threads read the priority when start creates them, and the fitting population reads
    // it at fresh_fitting.
    worker_priority_ = priority;
}

std::size_t Search_session::island_count() const {
    Lock lock(lock_);
    return islands_.size();
}

Coevolution_system Search_session::island_snapshot(std::size_t i) const {
    Lock lock(lock_);
    // at() throws std::out_of_range for an index past the islands.
    const Coevolution_system& island = islands_.at(i);
    std::lock_guard<std::mutex> state(island.state_mutex());
    // The copy is taken under the island's state lock, so it is not read while the island's thread
    // changes it.
    return island;
}

std::vector<std::string> Search_session::failures() const {
    Lock lock(lock_);
    std::vector<std::string> out;
    // Only current threads are asked; stop clears them, and their failures go with them.
    for (const auto& t : threads_) {
        std::string f = t->failure();
        if (!f.empty()) out.push_back(std::move(f));
    }
    return out;
}

}  // namespace evo
