#pragma once
/// evo::Search_session: one local search. It builds the islands and their
/// evolve threads, owns the linear fitting worker, the queues through which
/// islands swap and report individuals, and the front of reported
/// solutions that progress requests return.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "evo/engine/coevolution_system.hpp"
#include "evo/engine/evolve_thread.hpp"
#include "evo/engine/search_progress.hpp"
#include "evo/engine/solution_front.hpp"
#include "evo/engine/sync_queue.hpp"
#include "evo/engine/thread_priority.hpp"
#include "kel/rand48.hpp"

namespace evo {

class Linear_fitting_population;
class Settings;

/// Created by shared pointer and never copied. Every operation is meant to be
/// called from one controlling thread (the network thread); they serialise
/// on the session's recursive mutex all the same. Worker threads never take
/// that mutex, so operations that join them while holding it cannot
/// deadlock.
///
/// Lifecycle: unset -> set_settings -> ready -> start -> running -> pause ->
/// (workers finish their step) paused -> start(false) resumes, start(true)
/// begins afresh, stop -> ready. Destroying a session stops it first.
class Search_session {
public:
    using Island_thread = Evolve_thread<Coevolution_system>;

    /// How long the linear fitting worker runs after each start.
    static constexpr int default_fit_seconds = 30;
    /// Most candidates one progress request moves onto the front.
    static constexpr int candidates_per_progress = 100;
    /// Copies of an injected solution put into the migrants pool per island.
    static constexpr int injected_copies_per_island = 4;

    /// The session's generator is seeded from the clock; every thread's seed
    /// is drawn from it.
    Search_session();
    /// With a seed, the seed replaces the clock: the threads' seeds, the
    /// linear fitting worker's and the session's own draws all follow from
    /// it (thread interleaving still varies between runs).
    explicit Search_session(std::optional<std::uint32_t> seed);
    ~Search_session();
    Search_session(const Search_session&) = delete;
    Search_session& operator=(const Search_session&) = delete;

    /// Stops any running workers, stores the settings and rebuilds the
    /// islands: `island_count` of them, core_count() for 0, at least one.
    void set_settings(std::shared_ptr<const Settings> settings, int island_count);

    /// Stops and joins the current workers, resets the session when `fresh`,
    /// then starts one evolve thread per island and, when fit_first <
    /// fit_end, the linear fitting worker on its slice. Without settings it
    /// does nothing. Resuming (fresh false) continues from the islands'
    /// populations and counters.
    void start(bool fresh, int fit_first, int fit_end);

    /// Asks every worker to stop after its current step; returns at once.
    void pause();
    /// Pauses and waits for every worker to end.
    void stop();
    /// Stops, then empties the islands, queues, front and counters and sets
    /// the settings' evaluation counter to 0.
    void reset();

    /// Running, or some worker has not ended yet (a paused search is running
    /// until its workers finish their steps).
    bool is_running() const;

    /// Refreshes and returns the counters and the front: moves one linear
    /// fitting result and at most 100 reported candidates onto the front,
    /// each optimised and measured first, and puts those that enter it into
    /// the migrants pool (a candidate that enters is also offered refitted).
    Search_progress progress();

    /// Reads `text` as a solution (one formula per function); false when it
    /// cannot be read or there are no settings. Otherwise the repaired
    /// solution, with fitness +infinity and `age`, is queued for the front
    /// (it arrives at the next progress) and put into the migrants pool four
    /// times per island.
    bool add_solution(const std::string& text, std::int64_t age);

    /// A copy of a uniformly chosen solution of the first island (waiting for
    /// its current step), or an empty individual when it has none.
    Solution_individual random_individual();

    // ---- Tuning and inspection --------------------------------------------------

    /// The linear fitting worker's time limit from the next start on.
    void set_fit_time_limit(int seconds);
    /// The priority evolve threads ask for from the next start on: idle (the
    /// default) for a search that yields to everything else on the machine,
    /// normal for measurements that must not depend on the machine's load.
    /// The linear fitting worker follows from the next set_settings or reset.
    void set_worker_priority(Thread_priority priority);
    std::size_t island_count() const;
    /// A copy of island i taken between two of its steps.
    Coevolution_system island_snapshot(std::size_t i) const;
    std::size_t migrants_size() const { return migrants_.size(); }
    std::size_t candidates_size() const { return candidates_.size(); }
    /// Linear fitting results not yet moved onto the front.
    std::size_t fitting_results_size() const;
    /// Takes the oldest individual out of the migrants pool.
    bool try_pop_migrant(Solution_individual& out) { return migrants_.try_pop(out); }
    /// Why evolve threads ended early (one entry per thread that failed).
    std::vector<std::string> failures() const;

private:
    void stop_workers();
    void join_fitting();
    void fresh_fitting();
    /// Optimises the individual as islands do before reporting, measures it
    /// and, when the front would take it, refines its constants
    /// (refine_candidate) and inserts it. The individual becomes what
    /// entered. Returns whether anything entered.
    bool enter_front(Solution_individual& individual);

    mutable std::recursive_mutex lock_;
    const bool seeded_;
    kel::Rand48 rng_;
    std::shared_ptr<const Settings> settings_;
    std::vector<Coevolution_system> islands_;
    std::vector<std::shared_ptr<Island_thread>> threads_;
    std::unique_ptr<Linear_fitting_population> fitting_;
    std::thread fitting_thread_;
    int fit_seconds_ = default_fit_seconds;
    Thread_priority worker_priority_ = Thread_priority::idle;
    bool running_ = false;

    std::int64_t evaluations_ = 0;
    std::int64_t generations_ = 0;
    int cores_in_use_ = 0;
    Solution_front front_;
    Sync_queue<Solution_item> candidates_;
    Sync_queue<Solution_individual> migrants_;
};

}  // namespace evo
