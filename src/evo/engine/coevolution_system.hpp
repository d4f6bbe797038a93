#pragma once
/// evo::Coevolution_system: one island of the search. Candidate solutions
/// and fitness predictors (small samples of training rows on which solutions
/// are scored cheaply) evolve in alternation under age-fitness Pareto
/// selection; a short queue of trainers (solutions whose exact error is
/// known) scores the predictors.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "evo/engine/individual.hpp"
#include "evo/engine/population.hpp"
#include "evo/engine/predictor.hpp"
#include "evo/engine/solution_front.hpp"
#include "evo/engine/step_context.hpp"
#include "kel/rand48.hpp"
#include "math/expr/evaluator_block.hpp"

namespace evo {

class Settings;

/// Optimises a candidate before it is offered to a front, equation by
/// equation: program simplification (when solutions.final_form_simplified,
/// with solutions.expanding_simplifications as the expanding flag), then
/// program repair. Draws from `rng`.
void optimise_candidate(Solution& s, kel::Rand48& rng, const Settings& settings);

/// One island. Touched only by the thread that runs its steps, except for
/// the two members meant for the session's thread: published_generation()
/// and state_mutex() (see there). Copyable, so the session can build its
/// islands from one prototype; a copy shares the prototype's queues.
class Coevolution_system {
public:
    static constexpr int solution_target_size = 64;
    static constexpr double solution_mutation_probability = 0.015;
    static constexpr double solution_crossover_probability = 0.7;
    static constexpr int predictor_target_size = 8;
    static constexpr double predictor_mutation_probability = 0.1;
    static constexpr double predictor_crossover_probability = 0.5;
    static constexpr std::size_t default_max_trainers = 8;
    /// The islands' own gifts to the migrants pool stop at this size.
    static constexpr std::size_t migrants_limit = 100;
    /// Individuals younger than this are not reported after generation 100.
    static constexpr std::int64_t report_age = 50;
    static constexpr std::int64_t report_any_until = 100;
    /// A trainer is chosen when the solution generation modulo this is 10.
    static constexpr std::int64_t trainer_period = 128;

    /// Position in the session: decides the reduction mode (index % 3) and
    /// the metric substitution (index % 4 == 1).
    int island_index = 0;
    Population<Solution> solutions{solution_target_size, solution_mutation_probability,
                                   solution_crossover_probability};
    Population<Predictor> predictors{predictor_target_size, predictor_mutation_probability,
                                     predictor_crossover_probability};
    /// Oldest first; each trainer's fitness is its exact fitness.
    std::deque<Solution_individual> trainers;
    std::size_t max_trainers = default_max_trainers;

    Coevolution_system() = default;

    // ---- The generation step --------------------------------------------------

    /// One generation: when the predictors are not ahead (predictor
    /// generation <= solution generation / 2 + 10) the trainers are filled
    /// and the predictors evolve; then the solutions evolve on the best
    /// predictor; at solution generation 10, 138, 266, ... a trainer is
    /// chosen.
    void step(kel::Rand48& rng, const Settings& settings);

    /// Re-scoring with one constant-tuning step, intake (migrants, re-seeding
    /// from the elite front, fresh random solutions up to the target size),
    /// one child per member scored and placed in turn, reduction, ageing and
    /// reporting. Scores are taken on the context's predictor.
    void solution_generation(kel::Rand48& rng, const Step_context& context);

    /// The same sequence for the predictors: a hill-climbing step per member
    /// instead of the re-scoring, no migrants and no reporting, and
    /// predictor_fitness as the score.
    void predictor_generation(kel::Rand48& rng, const Step_context& context);

    /// The predictor with the lowest fitness (non-finite last, the first of
    /// ties); a shared empty individual when there are none.
    const Individual<Predictor>& best_predictor() const;

    // ---- Trainers -------------------------------------------------------------

    /// Adds random solutions as trainers until there are max_trainers.
    void fill_trainers(kel::Rand48& rng, const Step_context& context);
    /// Appends s with its exact fitness (all training rows) and drops the
    /// oldest trainers beyond max_trainers.
    void add_trainer(Solution_individual s, const Step_context& context);
    /// Among the best three quarters of the solutions, the one that, put in
    /// place of the oldest trainer, spreads the scores of the best three
    /// quarters of the predictors the most (largest variance, finite and
    /// below 1e9, the first of ties) becomes a trainer; a random solution
    /// when none qualifies. Sorts the predictors by fitness_before.
    void choose_trainer(kel::Rand48& rng, const Step_context& context);

    /// How badly the predictor ranks and measures the trainers: 0.001 ln(1 +
    /// mean error term) plus the share of trainer pairs it orders wrongly.
    /// +infinity with fewer than two trainers. Adds the rows it evaluates to
    /// the settings' counter.
    double predictor_fitness(const Predictor& p, const Step_context& context);
    double predictor_fitness(const Predictor& p, const std::deque<Solution_individual>& trainers,
                             const Step_context& context);

    /// Back to the freshly built state: no members, empty fronts, cache and
    /// trainers, both generation counters 0.
    void reset();

    // ---- For the session's thread ---------------------------------------------

    /// The solution generation count, published after every solution
    /// generation; safe to read from any thread.
    std::int64_t published_generation() const { return shared_.generation.load(std::memory_order_relaxed); }

    /// Held by the thread that runs the island around each step, so another
    /// thread may take it to read the members consistently.
    std::mutex& state_mutex() const { return shared_.state; }

private:
    // The parts another thread may touch; a copy of the island gets its own.
    struct Shared {
        mutable std::mutex state;
        std::atomic<std::int64_t> generation{0};
        Shared() = default;
        Shared(const Shared& o) : generation(o.generation.load(std::memory_order_relaxed)) {}
        Shared& operator=(const Shared& o) {
            generation.store(o.generation.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };

    template <class G, class Ops>
    void generation(Population<G>& population, kel::Rand48& rng, Ops& ops);

    double exact_score(const Solution& s, const Step_context& context) const;
    void hill_climb(Individual<Predictor>& member, kel::Rand48& rng, const Step_context& context);
    void report(kel::Rand48& rng, const Step_context& context);
    bool offer(const Solution_individual& candidate, kel::Rand48& rng, const Step_context& context);
    bool eligible(std::int64_t age) const;

    mutable Shared shared_;
    // The rows of the predictor the current solution generation scores on,
    // gathered once per generation.
    std::vector<math::Row_ref> solution_rows_;
    // The rows of the predictor being scored by predictor_fitness.
    std::vector<math::Row_ref> predictor_rows_;
    std::vector<double> trainer_scores_;
    Individual<Predictor> context_predictor_;
};

}  // namespace evo
