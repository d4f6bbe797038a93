#pragma once
/// The search options of the Public API.

#include <string>
#include <utility>
#include <vector>

#include <boost/serialization/version.hpp>

namespace glimra {

/// Archive elements in member order; class version 1. The last three
/// members are read only from archives of version 1 or later, so loading a
/// version-0 archive leaves them as they were. The population sizes and
/// probabilities are checked but do not steer the search, and
/// normalize_fitness_by_ is only carried.
class search_options {
public:
    search_options() = default;
    explicit search_options(std::string relationship) : search_relationship_(std::move(relationship)) {}

    /// The target relationship as formula text, e.g. "y = f(x)".
    std::string search_relationship_;
    /// Example expressions whose root operators the search may use.
    std::vector<std::string> building_blocks_{"1.23", "a", "a+b", "a-b", "a*b", "a/b", "sin(a)", "cos(a)"};
    float normalize_fitness_by_ = 1.0f;
    int fitness_metric_ = 0;
    int solution_population_size_ = 64;
    int predictor_population_size_ = 8;
    int trainer_population_size_ = 8;
    float solution_crossover_probability_ = 0.7f;
    float solution_mutation_probability_ = 0.03f;
    float predictor_crossover_probability_ = 0.5f;
    float predictor_mutation_probability_ = 0.06f;
    /// Required with fitness metric 10.
    std::string implicit_derivative_dependencies_;
    int max_delays_per_variable_ = 0;
    float max_history_fraction_ = 0.5f;
    int min_implicit_variables_used_ = 2;

    /// A relationship and building blocks are given, the metric is 0..15,
    /// the solution and predictor populations exceed 4 and the trainers 0,
    /// each probability and the history fraction lie in [0, 1] (NaN fails),
    /// metric 10 names its dependencies, and the delay and implicit
    /// variable counts are not negative.
    bool is_valid() const noexcept;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    friend bool operator==(const search_options& a, const search_options& b);
};

}  // namespace glimra

BOOST_CLASS_VERSION(::glimra::search_options, 1)
