#pragma once
/// evo::Individual, a population member (a genome with its fitness and age),
/// and the orderings and dominance rules selection uses on them.

#include <cmath>
#include <cstdint>
#include <limits>

namespace evo {

/// A genome with the error its population's fitness function gave it
/// (lower is better; +infinity when not measured yet or when the measurement
/// failed) and the generations its material has survived.
template <class G>
struct Individual {
    G encoding{};
    double fitness = std::numeric_limits<double>::infinity();
    std::int64_t age = 0;

    /// `encoding`, `fitness`, `age`; defined in individual_archive.hpp.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Equal, or both non-finite (NaN and the infinities count as one failure).
inline bool same_fitness(double a, double b) { return a == b || (!std::isfinite(a) && !std::isfinite(b)); }

/// a <= b, or a is finite and b is not.
inline bool fitness_no_worse(double a, double b) { return a <= b || (std::isfinite(a) && !std::isfinite(b)); }

/// a is no older and no worse than b and differs in age or fitness. A
/// non-finite fitness never beats a finite one.
template <class G>
bool age_fitness_dominates(const Individual<G>& a, const Individual<G>& b) {
    if (a.age == b.age && same_fitness(a.fitness, b.fitness)) return false;
    if (a.age > b.age) return false;
    return fitness_no_worse(a.fitness, b.fitness);
}

/// Strict weak ordering: finite fitness first, ascending, ties by age;
/// non-finite fitnesses last, among themselves by age.
template <class G>
bool fitness_before(const Individual<G>& a, const Individual<G>& b) {
    const bool fa = std::isfinite(a.fitness), fb = std::isfinite(b.fitness);
    if (fa && fb) return a.fitness < b.fitness || (a.fitness == b.fitness && a.age < b.age);
    if (!fa && !fb) return a.age < b.age;
    return fa;
}

template <class G>
bool age_before(const Individual<G>& a, const Individual<G>& b) {
    return a.age < b.age;
}

}  // namespace evo
