#pragma once
/// evo::Population: one population of an island (solutions or fitness
/// predictors) with the state age-fitness Pareto selection keeps between
/// generations, and the reduction that brings it back to its target size.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "evo/engine/individual.hpp"
#include "evo/engine/predictor.hpp"
#include "evo/engine/processed_cache.hpp"
#include "evo/engine/solution_front.hpp"
#include "evo/engine/sync_queue.hpp"
#include "math/front/pareto_front.hpp"

namespace evo {

/// How an island reduces its populations; island i uses mode i % 3.
enum class Reduction_mode {
    /// Domination score: the largest fitness distance to a dominator.
    max_distance = 0,
    /// Domination score: the number of dominators, closeness breaking ties.
    dominator_count = 1,
    /// Age-fitness tournament; keeps up to twice the target size.
    tournament = 2,
};

/// The mode of island `island_index` (a negative index counts as its
/// absolute value, so every island gets one of the three).
inline Reduction_mode reduction_mode_of(int island_index) {
    const int m = island_index % 3;
    return static_cast<Reduction_mode>(m < 0 ? -m : m);
}

/// One population. G is the genome: evo::Solution or evo::Predictor. The
/// solution population of an island reports through `candidates` and swaps
/// members through `migrants` (both owned by the session, which outlives its
/// islands); a predictor population has neither, and its fronts stay empty.
/// A plain value: copying an island's prototype copies everything but the
/// queues, which stay shared.
template <class G>
struct Population {
    using individual_type = Individual<G>;
    using front_type = math::Pareto_front<individual_type, 2>;
    using item_type = typename front_type::item_type;

    std::vector<individual_type> members;
    /// Re-seeding source: reported individuals with their metrics.
    front_type elite_front;
    int target_size = 0;
    std::int64_t generation = 0;
    double mutation_probability = 0.0;
    double crossover_probability = 0.0;
    /// The optimised candidates this population has reported.
    front_type report_front;
    Sync_queue<Solution_item>* candidates = nullptr;
    Sync_queue<Solution_individual>* migrants = nullptr;
    /// Solutions already optimised and offered to the report front.
    Processed_cache processed_cache;

    Population() = default;
    Population(int target_size_, double mutation_probability_, double crossover_probability_)
        : target_size(target_size_),
          mutation_probability(mutation_probability_),
          crossover_probability(crossover_probability_),
          processed_cache(cache_capacity(target_size_)) {}

    static std::size_t cache_capacity(int target_size) {
        return std::size_t(std::max(target_size, 0)) * 10 + 10;
    }

    /// Back to the freshly built state: no members, empty fronts and cache,
    /// generation 0. Sizes, probabilities and queues stay.
    void reset() {
        members.clear();
        elite_front.clear();
        report_front.clear();
        processed_cache.clear();
        generation = 0;
    }

    /// Ages every member and every front entry by one generation.
    void age_all() {
        for (individual_type& m : members) ++m.age;
        for (item_type& e : elite_front.front) ++e.object.age;
        for (item_type& e : report_front.front) ++e.object.age;
    }
};

/// Whether two genomes are the same for duplicate removal: solutions with the
/// same number of programs and structurally equal programs, predictors with
/// equal record lists.
/// Equal hashes are necessary for structural equality and cheap to compare,
/// so the full comparison runs only for likely duplicates (pairs of the same
/// fitness are common: every program that reduces to the same output).
inline bool same_genome(const Solution& a, const Solution& b) {
    if (a.equations.size() != b.equations.size()) return false;
    for (std::size_t i = 0; i < a.equations.size(); ++i) {
        if (a.equations[i].ops == b.equations[i].ops) continue;
        if (program_hash(a.equations[i]) != program_hash(b.equations[i])) return false;
        if (!same_program(a.equations[i], b.equations[i])) return false;
    }
    return true;
}
inline bool same_genome(const Predictor& a, const Predictor& b) { return a == b; }

/// j dominates i in the tournament: a finite fitness, no older, no worse,
/// and not equal in both.
template <class G>
bool tournament_dominates(const Individual<G>& j, const Individual<G>& i) {
    if (!std::isfinite(j.fitness) || j.age > i.age) return false;
    if (!fitness_no_worse(j.fitness, i.fitness)) return false;
    return !(j.age == i.age && j.fitness == i.fitness);
}

/// On members in fitness_before order: scanning adjacent pairs (k - 1, k)
/// from the end while k is above `target`, the first pair with the same
/// fitness and the same genome loses its older member (the later one of
/// equal ages), which is swapped with the last member and removed. Returns
/// whether one was removed; never more than one.
template <class G>
bool remove_one_duplicate(std::vector<Individual<G>>& members, std::size_t target) {
    for (std::size_t k = members.size(); k-- > 1 && k > target;) {
        const Individual<G>& a = members[k - 1];
        const Individual<G>& b = members[k];
        if (!same_fitness(a.fitness, b.fitness) || !same_genome(a.encoding, b.encoding)) continue;
        const std::size_t older = a.age > b.age ? k - 1 : k;
        if (older + 1 != members.size()) std::swap(members[older], members.back());
        members.pop_back();
        return true;
    }
    return false;
}

/// Brings `members` down towards `target` (mode tournament: to at most twice
/// it). Every step is deterministic: no random draws.
///  1. stable sort by age, then stable sort by fitness_before (the same as
///     the second alone);
///  2. at most one duplicate goes: scanning adjacent pairs from the end while
///     the upper index is above the target, the first pair with the same
///     fitness and the same genome loses its older member;
///  3. tournament: from the last member down, while above the target, a
///     member that some other member dominates (tournament_dominates) is
///     swapped with the last and removed; then sorted, and cut to twice the
///     target;
///     domination score: every member scores its dominators (pairs ordered by
///     fitness_before): max_distance keeps 1 + the largest fitness distance
///     (so every dominated member scores above the undominated ones' 0),
///     dominator_count adds 1 + 0.001 d / (d + 1) per dominator (d the
///     distance, +infinity for a non-finite one); members are then ordered by
///     ascending score (non-finite scores last) with a selection pass and
///     the first `target` kept.
template <class G>
void reduce(std::vector<Individual<G>>& members, int target_size, Reduction_mode mode) {
    const std::size_t target = std::size_t(std::max(target_size, 0));
    // A stable sort by age followed by a stable sort by fitness_before: the
    // first changes nothing the second keeps, since members that
    // fitness_before cannot tell apart have the same age.
    std::stable_sort(members.begin(), members.end(), fitness_before<G>);

    remove_one_duplicate(members, target);

    if (mode == Reduction_mode::tournament) {
        std::stable_sort(members.begin(), members.end(), fitness_before<G>);
        for (std::size_t i = members.size(); i-- > 0 && members.size() > target;) {
            bool dominated = false;
            for (std::size_t j = 0; j < members.size() && !dominated; ++j)
                dominated = j != i && tournament_dominates(members[j], members[i]);
            if (!dominated) continue;
            if (i + 1 != members.size()) std::swap(members[i], members.back());
            members.pop_back();
        }
        std::stable_sort(members.begin(), members.end(), fitness_before<G>);
        if (members.size() > 2 * target) members.resize(2 * target);
        return;
    }

    std::stable_sort(members.begin(), members.end(), fitness_before<G>);
    const std::size_t n = members.size();
    // The scores and the selection pass work on plain arrays and positions;
    // the members move once, at the end.
    thread_local std::vector<double> fitness, score;
    thread_local std::vector<std::int64_t> age;
    thread_local std::vector<std::size_t> order;
    fitness.resize(n);
    age.resize(n);
    order.resize(n);
    score.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        fitness[i] = members[i].fitness;
        age[i] = members[i].age;
        order[i] = i;
    }
    // In fitness_before order a later member never dominates an earlier one
    // (a later member is worse, or as good and no younger, or both are
    // non-finite and it is no younger), so only earlier members can score a
    // member, and they do so in ascending order, as a scan of all pairs
    // would.
    const bool count_mode = mode == Reduction_mode::dominator_count;
    for (std::size_t l = 1; l < n; ++l) {
        const double fl = fitness[l];
        const std::int64_t al = age[l];
        double s = 0.0;
        for (std::size_t j = 0; j < l; ++j) {
            const double fj = fitness[j];
            const std::int64_t aj = age[j];
            if (aj > al || (aj == al && same_fitness(fj, fl)) || !fitness_no_worse(fj, fl)) continue;
            double d = std::fabs(fj - fl);
            if (std::isnan(d)) d = std::numeric_limits<double>::infinity();
            // 1 + d: a member dominated at distance 0 (an older clone of a
            // younger one) must still score worse than every undominated one.
            if (count_mode)
                s += 1.0 + 0.001 * d / (d + 1.0);
            else
                s = std::max(s, 1.0 + d);
        }
        score[l] = s;
    }
    // Positions from the target on are cut, and a pass at position j only
    // moves entries at j and after, so the pass may stop at the target.
    const std::size_t kept = std::min(n, target);
    for (std::size_t j = 0; j < kept; ++j) {
        for (std::size_t l = j + 1; l < n; ++l) {
            if (score[l] < score[j] || (std::isfinite(score[l]) && !std::isfinite(score[j]))) {
                std::swap(order[j], order[l]);
                std::swap(score[j], score[l]);
            }
        }
    }
    thread_local std::vector<Individual<G>> reordered;
    reordered.clear();
    for (std::size_t k = 0; k < kept; ++k) reordered.push_back(std::move(members[order[k]]));
    members.swap(reordered);
    reordered.clear();
}

}  // namespace evo
