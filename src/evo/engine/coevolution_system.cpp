/*
 * Runs one island of a coevolving search that has three parts: solutions scored only on the rows
 * named by the best fitness predictor, predictors scored by how well they reproduce the exact
 * scores and order of a small deque of trainer solutions, and the trainers themselves. step runs a
 * predictor generation while predictor generations lag no more than half the solution generations
 * plus 10, then a solution generation, and adds a trainer when the solution generation is 10
 * modulo trainer_period. Both populations share the generation template through Solution_ops and
 * Predictor_ops. Fit solutions that are old enough and not yet in the processed cache are
 * simplified, repaired and offered to the report front, the candidates queue and the elite front
 * that reseeding copies from.
 */
#include "evo/engine/coevolution_system.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "evo/engine/coevolution_predictor.hpp"
#include "evo/engine/evaluate.hpp"
#include "evo/engine/polish.hpp"
#include "evo/engine/variation.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"

namespace evo {

namespace {

// mutate_until_changed gives up after this many tries. Every 1024th generation, generation 0
// included, the whole elite front is copied back with probability 1/8.
constexpr int mutation_attempts = 100;
constexpr double elite_reseed_probability = 0.125;
constexpr std::int64_t elite_reseed_period = 1024;
/// How often a generation fits the constants of one of its fittest members
/// by least squares, and how many members the tournament that picks it
/// draws.
constexpr double island_fit_probability = 0.5;
constexpr int island_fit_tournament = 4;

// The island's own metric, computed over the given rows only and not the whole training table.
double plain_on_rows(const Solution& s, const std::vector<math::Row_ref>& rows, const Settings& settings,
                     int island) {
    return evaluate_metric(island_metric(settings.fitness_metric, island), s.equations, rows,
                           settings.training_data, settings);
}

// Compensated sum.
struct Kahan {
    double sum = 0.0;
    double carry = 0.0;
    // carry holds the low-order part lost by the last addition and is taken off the next addend,
    // so many small terms summed with large ones keep their value.
    void add(double x) {
        const double y = x - carry;
        const double t = sum + y;
        carry = (t - sum) - y;
        sum = t;
    }
};

// What a generation does with the solutions.
struct Solution_ops {
    Coevolution_system& island;
    kel::Rand48& rng;
    const Step_context& context;
    const std::vector<math::Row_ref>& rows;

    // Solutions are ranked on the predictor's rows, so their fitness is only an estimate of the
    // full training score.
    double score(const Solution& s) const {
        return plain_on_rows(s, rows, context.settings, context.island_index);
    }
    // The rows change with the best predictor, so each member's fitness is recomputed on them and
    // passed to tune_constants as the starting value; its result becomes the new fitness.
    void rescore(Solution_individual& m) const {
        m.fitness = tune_constants(m.encoding, rng, context, score(m.encoding));
    }
    Solution random() const { return random_solution(rng, context.settings); }
    void cross(Solution& child, const Solution& partner) const { crossover(child, partner, rng, context); }
    bool mutate_once(Solution& s, double p) const { return mutate(s, p, rng, context, Tuning_step(&evaluate)); }
};

// What a generation does with the predictors.
struct Predictor_ops {
    Coevolution_system& island;
    kel::Rand48& rng;
    const Step_context& context;

    double score(const Predictor& p) const { return island.predictor_fitness(p, context); }
    Predictor random() const { return random_predictor(rng, context.settings); }
    void cross(Predictor& child, const Predictor& partner) const { crossover(child, partner, rng); }
    bool mutate_once(Predictor& p, double probability) const {
        return mutate(p, probability, rng, context.settings.training_data);
    }
};

// Up to 100 mutations until one changes something; none without a positive
// probability.
template <class Ops, class G>
void mutate_until_changed(const Ops& ops, G& genome, double p) {
    // The negated test also catches a NaN probability, which would otherwise spend all 100
    // attempts.
    if (!(p > 0.0)) return;
    for (int attempt = 0; attempt < mutation_attempts; ++attempt)
        if (ops.mutate_once(genome, p)) return;
}

}  // namespace

// Simplification runs only when the final form is meant to be simplified, while repair_program
// runs on every equation, each with its index k.
void optimise_candidate(Solution& s, kel::Rand48& rng, const Settings& settings) {
    const bool simplify = settings.final_form_simplified();
    const bool expanding = settings.expanding_simplifications();
    for (std::size_t k = 0; k < s.equations.size(); ++k) {
        if (simplify) simplify_program(s.equations[k], k, expanding, rng, settings);
        repair_program(s.equations[k], k, rng, settings);
    }
}

// ---- Generations ------------------------------------------------------------

template <class G, class Ops>
void Coevolution_system::generation(Population<G>& population, kel::Rand48& rng, Ops& ops) {
    using I = Individual<G>;
    std::vector<I>& members = population.members;
    const double p = population.mutation_probability;

    // Re-seeding from the elite front: a mutated copy of one entry.
    if (!population.elite_front.empty()) {
        const auto& entries = population.elite_front.front;
        // One uniformly chosen entry of the elite front is copied, mutated until it changes,
        // scored and appended to the members.
        I copy = entries[std::size_t(rng.uniform_int(0, int(entries.size()) - 1))].object;
        mutate_until_changed(ops, copy.encoding, p);
        copy.fitness = ops.score(copy.encoding);
        members.push_back(std::move(copy));
    }
    // An unlikely event: up to the whole front is appended at once, so the population can grow far
    // beyond its target until reduce runs.
    if (population.generation % elite_reseed_period == 0 && rng.event(elite_reseed_probability)) {
        // Indexed: the front does not change while its entries are copied.
        for (std::size_t e = 0; e < population.elite_front.front.size(); ++e) {
            I copy = population.elite_front.front[e].object;
            mutate_until_changed(ops, copy.encoding, p);
            copy.fitness = ops.score(copy.encoding);
            members.push_back(std::move(copy));
        }
    }
    // Fresh blood, at least one.
    do {
        // do-while: one random newcomer is added even when the population is already full; below
        // target it tops up to target_size, and a negative target counts as 0.
        I fresh;
        fresh.encoding = ops.random();
        fresh.age = 0;
        fresh.fitness = ops.score(fresh.encoding);
        members.push_back(std::move(fresh));
    } while (members.size() < std::size_t(std::max(population.target_size, 0)));

    // One child per member, scored and placed before the next is made. The
    // child is assigned rather than constructed, and a replaced parent's
    // storage becomes the next child's, so children allocate little.
    const std::size_t n = members.size();
    I child;
    // Only the first n members have children; those pushed inside the loop are not revisited.
    for (std::size_t i = 0; i < n; ++i) {
        child = members[i];
        // The partner is uniform among the first n members and can be the member itself or a slot
        // already replaced this generation. The child takes the older age and gets one mutation
        // that may change nothing.
        if (rng.event(population.crossover_probability)) {
            const I& partner = members[std::size_t(rng.uniform_int(0, int(n) - 1))];
            ops.cross(child.encoding, partner.encoding);
            child.age = std::max(child.age, partner.age);
            ops.mutate_once(child.encoding, p);
        } else {
            mutate_until_changed(ops, child.encoding, p);
        }
        child.fitness = ops.score(child.encoding);
        I& parent = members[i];
        // The child replaces its parent when it dominates in age and fitness, or ties in both,
        // which allows neutral moves; otherwise it is appended. The swap leaves the old parent in
        // child, whose storage the next assignment reuses.
        if (age_fitness_dominates(child, parent) ||
            (child.age == parent.age && same_fitness(child.fitness, parent.fitness)))
            std::swap(parent, child);
        else
            members.push_back(child);
    }

    // reduce cuts back to target_size by a mode that depends on the island index; aging and the
    // counter come after it.
    reduce(members, population.target_size, reduction_mode_of(island_index));
    population.age_all();
    ++population.generation;
}

void Coevolution_system::solution_generation(kel::Rand48& rng, const Step_context& context) {
    // The rows are rebuilt from this generation's predictor into a buffer kept across generations.
    predictor_row_refs(context.predictor.encoding, solution_rows_);
    Solution_ops ops{*this, rng, context, solution_rows_};
    Population<Solution>& s = solutions;

    for (Solution_individual& m : s.members) ops.rescore(m);

    // At most one migrant comes in per generation and is scored on this island's rows; one random
    // member goes out only while the shared queue is below migrants_limit.
    if (s.migrants) {
        Solution_individual migrant;
        if (s.migrants->try_pop(migrant)) {
            migrant.fitness = ops.score(migrant.encoding);
            s.members.push_back(std::move(migrant));
        }
        if (!s.members.empty() && s.migrants->size() < migrants_limit)
            s.migrants->push(s.members[std::size_t(rng.uniform_int(0, int(s.members.size()) - 1))]);
    }

    generation(s, rng, ops);
    // tune_constants moves constants at random, a step at a time: a shape
    // the search has found is ranked by constants that can be far from its
    // best, and loses to shapes that happen to sit nearer theirs.
    if (!s.members.empty() && rng.event(island_fit_probability)) {
        std::size_t best = std::size_t(rng.uniform_int(0, int(s.members.size()) - 1));
        for (int k = 1; k < island_fit_tournament; ++k) {
            const std::size_t other = std::size_t(rng.uniform_int(0, int(s.members.size()) - 1));
            if (fitness_before<Solution>(s.members[other], s.members[best])) best = other;
        }
        Solution_individual& m = s.members[best];
        m.fitness = fit_constants_on_rows(m.encoding, solution_rows_, context.settings, context.island_index,
                                          m.fitness);
    }
    report(rng, context);
    // Relaxed order: only the count is published, and it orders no other data.
    shared_.generation.store(s.generation, std::memory_order_relaxed);
}

void Coevolution_system::predictor_generation(kel::Rand48& rng, const Step_context& context) {
    Predictor_ops ops{*this, rng, context};
    for (Individual<Predictor>& m : predictors.members) hill_climb(m, rng, context);
    generation(predictors, rng, ops);
}

void Coevolution_system::step(kel::Rand48& rng, const Settings& settings) {
    // The context holds a copy of the best predictor: the predictor
    // generation moves the members, and choose_trainer reorders them.
    if (predictors.generation <= solutions.generation / 2 + 10) {
        // Runs only while the predictors lag: at solution generation 100, predictor generations
        // continue while their count is at most 60.
        context_predictor_ = best_predictor();
        const Step_context context{settings, context_predictor_, island_index};
        fill_trainers(rng, context);
        predictor_generation(rng, context);
    }
    // Copied again because the predictor generation may have changed which member is best.
    context_predictor_ = best_predictor();
    const Step_context context{settings, context_predictor_, island_index};
    solution_generation(rng, context);
    if (solutions.generation % trainer_period == 10) choose_trainer(rng, context);
}

const Individual<Predictor>& Coevolution_system::best_predictor() const {
    static const Individual<Predictor> none;
    const auto& m = predictors.members;
    if (m.empty()) return none;
    std::size_t best = 0;
    for (std::size_t i = 1; i < m.size(); ++i) {
        const double f = m[i].fitness, b = m[best].fitness;
        if (f < b || (std::isfinite(f) && !std::isfinite(b))) best = i;
    }
    return m[best];
}

// ---- Predictors ---------------------------------------------------------------

double Coevolution_system::predictor_fitness(const Predictor& p, const Step_context& context) {
    return predictor_fitness(p, trainers, context);
}

// Lower is better. The first part is 0.001·log1p of the mean of min(0.001·log1p|exact −
// predicted|, 1) over trainers with a finite error; the second is the share of trainer pairs put
// in a different order. With 3 trainers, 2 of 3 pairs concordant and exact predictions, the result
// is 1/3.
double Coevolution_system::predictor_fitness(const Predictor& p, const std::deque<Solution_individual>& t,
                                             const Step_context& context) {
    predictor_row_refs(p, predictor_rows_);
    trainer_scores_.resize(t.size());
    Kahan sum;
    std::size_t count = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        trainer_scores_[i] = plain_on_rows(t[i].encoding, predictor_rows_, context.settings, context.island_index);
        const double e = std::fabs(t[i].fitness - trainer_scores_[i]);
        if (std::isfinite(e)) {
            sum.add(std::min(0.001 * std::log1p(e), 1.0));
            ++count;
        }
    }
    // With one or no finite error the sum is divided by 1, so no finite error gives a mean of 0.
    double mean = sum.sum / (count <= 1 ? 1.0 : double(count));
    if (std::isnan(mean)) mean = std::numeric_limits<double>::infinity();

    std::size_t pairs = 0, concordant = 0;
    for (std::size_t j = 0; j < t.size(); ++j) {
        for (std::size_t k = j + 1; k < t.size(); ++k) {
            ++pairs;
            // A pair counts as concordant when both orders agree; an exact tie with predicted
            // scores that are not in increasing order also counts.
            if ((t[j].fitness < t[k].fitness) == (trainer_scores_[k] > trainer_scores_[j])) ++concordant;
        }
    }
    // With fewer than two trainers pairs is 0, so 0/0 is NaN and the result becomes infinity.
    const double f = 0.001 * std::log1p(mean) + double(pairs - concordant) / double(pairs);
    return std::isnan(f) ? std::numeric_limits<double>::infinity() : f;
}

void Coevolution_system::hill_climb(Individual<Predictor>& member, kel::Rand48& rng, const Step_context& context) {
    // The fitness is recomputed first, since the trainers may have changed since the member was
    // last scored.
    const double f0 = predictor_fitness(member.encoding, context);
    member.fitness = f0;
    auto& records = member.encoding.records;
    if (records.empty()) return;
    predictor_row& r = records[std::size_t(rng.uniform_int(0, int(records.size()) - 1))];
    int& row = r.rows[3 - int(rng() % 4)];
    // uniform_int(-2, 1) yields -2, -1, 0 or 1, and the values 0 and 1 are moved up, so the step
    // is -2, -1, 1 or 2 and never 0.
    int step = rng.uniform_int(-2, 1);
    if (step >= 0) ++step;
    const int old = row;
    row = wrap_row((long long)row + step, context.settings.training_data, r.series);
    const double f1 = predictor_fitness(member.encoding, context);
    // The step is kept only when strictly better; otherwise the row goes back and the fitness
    // stays f0, which matches it.
    if (f1 < f0)
        member.fitness = f1;
    else
        row = old;
}

// ---- Trainers -------------------------------------------------------------------

void Coevolution_system::fill_trainers(kel::Rand48& rng, const Step_context& context) {
    while (trainers.size() < max_trainers) {
        Solution_individual s;
        s.encoding = random_solution(rng, context.settings);
        add_trainer(std::move(s), context);
    }
}

void Coevolution_system::add_trainer(Solution_individual s, const Step_context& context) {
    // Trainers carry their exact training score; when the deque is full, the oldest is dropped.
    s.fitness = exact_score(s.encoding, context);
    trainers.push_back(std::move(s));
    while (trainers.size() > max_trainers) trainers.pop_front();
}

void Coevolution_system::choose_trainer(kel::Rand48& rng, const Step_context& context) {
    // A sorted copy of the solutions keeps the fittest three quarters (20 become 15). The
    // predictors are sorted in place, and their fittest three quarters act as judges.
    std::vector<Solution_individual> kept = solutions.members;
    std::stable_sort(kept.begin(), kept.end(), fitness_before<Solution>);
    kept.resize(kept.size() * 3 / 4);
    std::stable_sort(predictors.members.begin(), predictors.members.end(), fitness_before<Predictor>);
    const std::size_t judges = predictors.members.size() * 3 / 4;

    const Solution_individual* chosen = nullptr;
    double best_variance = -1.0;
    std::deque<Solution_individual> trial;
    for (const Solution_individual& s : kept) {
        // Each trial mirrors what add_trainer would do with a full deque: drop the oldest trainer
        // and append the candidate.
        trial = trainers;
        if (!trial.empty()) trial.pop_front();
        trial.push_back(s);
        double mean = 0.0, variance = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 1; k <= judges; ++k) {
            const double x = predictor_fitness(predictors.members[k - 1].encoding, trial, context);
            const double kd = double(k);
            mean = ((kd - 1) * mean + x) / kd;
            // A running mean and population variance of the judges' fitness: for scores 1 and 3, k
            // = 1 gives mean 1 and variance 0, then k = 2 gives mean 2 and variance 1.
            variance = k == 1 ? 0.0 : (x - mean) * (x - mean) / (kd - 1) + (kd - 1) / kd * variance;
        }
        // The candidate the judges disagree on most wins, and the strict > keeps the first on a
        // tie. Without judges the variance stays NaN, nothing is chosen, and a random solution is
        // added instead.
        if (variance > best_variance && std::isfinite(variance) && variance < 1e9) {
            best_variance = variance;
            chosen = &s;
        }
    }
    Solution_individual candidate;
    if (chosen)
        candidate = *chosen;
    else
        candidate.encoding = random_solution(rng, context.settings);
    add_trainer(std::move(candidate), context);
}

// ---- Reporting --------------------------------------------------------------------

bool Coevolution_system::eligible(std::int64_t age) const {
    // A member is eligible once it reaches report_age, or at any age while the solution generation
    // is at most report_any_until.
    return age >= report_age || solutions.generation <= report_any_until;
}

void Coevolution_system::report(kel::Rand48& rng, const Step_context& context) {
    Population<Solution>& s = solutions;
    // After sorting, the fittest member is offered first. Then the members are reordered by
    // fitness, by age or by shuffling each half, and the first eligible, unprocessed member in the
    // first half is offered.
    if (!s.candidates || s.members.empty()) return;
    std::stable_sort(s.members.begin(), s.members.end(), fitness_before<Solution>);
    if (eligible(s.members.front().age) && !s.processed_cache.contains(s.members.front().encoding))
        offer(s.members.front(), rng, context);

    const std::size_t half = s.members.size() / 2;
    switch (rng() % 3) {
    case 0:
        std::stable_sort(s.members.begin(), s.members.end(), fitness_before<Solution>);
        break;
    case 1:
        std::stable_sort(s.members.begin(), s.members.end(), age_before<Solution>);
        break;
    default:
        // The island's own generator, so a run stays reproducible from its seed.
        std::shuffle(s.members.begin(), s.members.begin() + std::ptrdiff_t(half), rng);
        std::shuffle(s.members.begin() + std::ptrdiff_t(half), s.members.end(), rng);
        break;
    }
    for (std::size_t i = 0; i < half; ++i) {
        if (eligible(s.members[i].age) && !s.processed_cache.contains(s.members[i].encoding)) {
            offer(s.members[i], rng, context);
            break;
        }
    }
}

bool Coevolution_system::offer(const Solution_individual& candidate, kel::Rand48& rng, const Step_context& context) {
    Population<Solution>& s = solutions;
    // The checks run both before and after optimising, because the optimised encoding may already
    // have been processed even when the original was not.
    if (!eligible(candidate.age) || s.processed_cache.contains(candidate.encoding)) return false;
    Solution_individual copy = candidate;
    optimise_candidate(copy.encoding, rng, context.settings);
    bool reported = false;
    if (eligible(copy.age) && !s.processed_cache.contains(copy.encoding)) {
        Solution_item item;
        item.metrics = front_metrics(copy.encoding, context.settings, island_index);
        item.object = copy;
        // Only a new entry on the report front reaches the elite front. Otherwise, on islands
        // whose index is 1 modulo 4, the item is still queued, but only when the queue is empty.
        if (s.report_front.insert(item)) {
            s.candidates->push(item);
            // The optimised candidate goes first: the original carries the
            // same metrics, so whichever comes second is refused as a tie.
            Solution_item original;
            original.object = candidate;
            original.metrics = item.metrics;
            s.elite_front.insert(std::move(item));
            s.elite_front.insert(std::move(original));
            reported = true;
        } else if (island_index % 4 == 1 && s.candidates->size() == 0) {
            s.candidates->push(std::move(item));
            reported = true;
        }
        // The optimised encoding is cached only when it passed the second check, while the
        // original is always cached, so neither is offered again.
        s.processed_cache.insert(copy.encoding);
    }
    s.processed_cache.insert(candidate.encoding);
    return reported;
}

// ---- Scores and state -------------------------------------------------------------

double Coevolution_system::exact_score(const Solution& s, const Step_context& context) const {
    // Scored on the whole training metric, not on predictor rows; trainers need this exact value.
    return training_metric(s, context.settings, context.island_index);
}

void Coevolution_system::reset() {
    solutions.reset();
    predictors.reset();
    trainers.clear();
    // Relaxed store, as in solution_generation: the counter is the only value published.
    shared_.generation.store(0, std::memory_order_relaxed);
}

}  // namespace evo
