// Archive layouts of the small Public API records.
#include <cmath>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "glimra/search_options.hpp"
#include "glimra/server_info.hpp"
#include "glimra/solution_info.hpp"
#include "kel/bounded_list.hpp"
#include "kel/xml_iarchive.hpp"

namespace glimra {

using boost::serialization::make_nvp;

float solution_score(float complexity, float fitness, std::size_t rows) {
    // The sign of fitness is dropped first, so -0.01 scores like 0.01.
    const float m = std::fabs(fitness);
    // NaN stays NaN: an unknown error must not score like a perfect one.
    const float error = std::isnan(m) || m > 1e-15f ? m : 1e-15f;
    // Example: complexity 3, fitness 0.01 and 100 rows give -6 - 100 x ln(0.01) = -6 + 460.5 =
    // 454.5. A fitness of 0 is raised to 1e-15, whose ln is about -34.5, so the same table then
    // scores about 3448.
    return -2.0f * complexity - static_cast<float>(rows) * std::log(error);
}

template <class Archive>
void solution_info::serialize(Archive& ar, unsigned /*version*/) {
    // One function serves reading and writing, so the element order is the same in both
    // directions.
    ar & make_nvp("text_", text_);
    ar & make_nvp("score_", score_);
    ar & make_nvp("fitness_", fitness_);
    ar & make_nvp("complexity_", complexity_);
    ar & make_nvp("age_", age_);
    // The sign is cleared only on loading, and saving writes fitness_ as held, so a record holding
    // a negative fitness does not compare equal to itself after a save and load.
    if (Archive::is_loading::value) fitness_ = std::fabs(fitness_);
}

template <class Archive>
void search_progress::serialize(Archive& ar, unsigned /*version*/) {
    // solution_ is nested as a whole solution_info, so its fitness is also made non-negative on
    // load.
    ar & make_nvp("solution_", solution_);
    ar & make_nvp("generations_", generations_);
    ar & make_nvp("generations_per_sec_", generations_per_sec_);
    ar & make_nvp("evaluations_", evaluations_);
    ar & make_nvp("evaluations_per_sec_", evaluations_per_sec_);
    ar & make_nvp("total_population_size_", total_population_size_);
}

template <class Archive>
void solution_frontier::serialize(Archive& ar, unsigned /*version*/) {
    kel::serialize_list(ar, "front_", front_);
}

template <class Archive>
void server_info::serialize(Archive& ar, unsigned /*version*/) {
    // These values are read and written as held, with no checks on loading.
    ar & make_nvp("hostname_", hostname_);
    ar & make_nvp("operating_system_", operating_system_);
    ar & make_nvp("glimra_version_", glimra_version_);
    ar & make_nvp("cpu_cores_", cpu_cores_);
}

namespace {

// NaN fails both comparisons, so a NaN probability is invalid.
bool probability(float p) { return p >= 0.0f && p <= 1.0f; }

}  // namespace

bool search_options::is_valid() const noexcept {
    // Example: metric 10 with an empty dependency string fails, while any other metric in 0..15
    // ignores that string. A solution population of 4 fails and 5 passes.
    return !search_relationship_.empty() && fitness_metric_ >= 0 && fitness_metric_ <= 15 &&
           !building_blocks_.empty() && solution_population_size_ > 4 && predictor_population_size_ > 4 &&
           trainer_population_size_ > 0 && probability(solution_crossover_probability_) &&
           probability(solution_mutation_probability_) && probability(predictor_crossover_probability_) &&
           probability(predictor_mutation_probability_) &&
           (fitness_metric_ != 10 || !implicit_derivative_dependencies_.empty()) && max_delays_per_variable_ >= 0 &&
           probability(max_history_fraction_) && min_implicit_variables_used_ >= 0;
}

bool operator==(const search_options& a, const search_options& b) {
    // Every member is compared with ==, so options holding a NaN float never compare equal, even
    // to themselves.
    return a.search_relationship_ == b.search_relationship_ && a.building_blocks_ == b.building_blocks_ &&
           a.normalize_fitness_by_ == b.normalize_fitness_by_ && a.fitness_metric_ == b.fitness_metric_ &&
           a.solution_population_size_ == b.solution_population_size_ &&
           a.predictor_population_size_ == b.predictor_population_size_ &&
           a.trainer_population_size_ == b.trainer_population_size_ &&
           a.solution_crossover_probability_ == b.solution_crossover_probability_ &&
           a.solution_mutation_probability_ == b.solution_mutation_probability_ &&
           a.predictor_crossover_probability_ == b.predictor_crossover_probability_ &&
           a.predictor_mutation_probability_ == b.predictor_mutation_probability_ &&
           a.implicit_derivative_dependencies_ == b.implicit_derivative_dependencies_ &&
           a.max_delays_per_variable_ == b.max_delays_per_variable_ &&
           a.max_history_fraction_ == b.max_history_fraction_ &&
           a.min_implicit_variables_used_ == b.min_implicit_variables_used_;
}

template <class Archive>
void search_options::serialize(Archive& ar, unsigned version) {
    // Elements follow member order. Moving one breaks reading of archives written in the old
    // order.
    ar & make_nvp("search_relationship_", search_relationship_);
    kel::serialize_list(ar, "building_blocks_", building_blocks_);
    ar & make_nvp("normalize_fitness_by_", normalize_fitness_by_);
    ar & make_nvp("fitness_metric_", fitness_metric_);
    ar & make_nvp("solution_population_size_", solution_population_size_);
    ar & make_nvp("predictor_population_size_", predictor_population_size_);
    ar & make_nvp("trainer_population_size_", trainer_population_size_);
    ar & make_nvp("solution_crossover_probability_", solution_crossover_probability_);
    ar & make_nvp("solution_mutation_probability_", solution_mutation_probability_);
    ar & make_nvp("predictor_crossover_probability_", predictor_crossover_probability_);
    ar & make_nvp("predictor_mutation_probability_", predictor_mutation_probability_);
    ar & make_nvp("implicit_derivative_dependencies_", implicit_derivative_dependencies_);
    // version is the class version stored in the archive. Writing uses the current version 1, so
    // saved archives always include these three elements.
    if (version >= 1) {
        ar & make_nvp("max_delays_per_variable_", max_delays_per_variable_);
        ar & make_nvp("max_history_fraction_", max_history_fraction_);
        ar & make_nvp("min_implicit_variables_used_", min_implicit_variables_used_);
    }
}

// Each class gets three XML archive instantiations, one for writing and two for reading. Because
// serialize is defined only here, any other archive type does not link.
#define GLIMRA_XML_SERIALIZE(Class)                                          \
    template void Class::serialize(kel::Xml_iarchive&, unsigned);            \
    template void Class::serialize(boost::archive::xml_iarchive&, unsigned); \
    template void Class::serialize(boost::archive::xml_oarchive&, unsigned);

GLIMRA_XML_SERIALIZE(solution_info)
GLIMRA_XML_SERIALIZE(search_progress)
GLIMRA_XML_SERIALIZE(solution_frontier)
GLIMRA_XML_SERIALIZE(server_info)
GLIMRA_XML_SERIALIZE(search_options)

}  // namespace glimra
