#pragma once
/// Solution summaries of the Public API and the records built from them.

#include <cstddef>
#include <string>
#include <vector>

namespace glimra {

/// One solution as a client sees it. Archive elements, in order: "text_",
/// "score_", "fitness_", "complexity_", "age_". Loading clears the sign of
/// fitness_, so an error read from a client is never negative.
class solution_info {
public:
    /// The solution as text: its display form when sent, a solution text
    /// the search can read when received.
    std::string text_;
    /// solution_score() of complexity_ and fitness_.
    float score_ = 0;
    /// The error by the search's fitness metric.
    float fitness_ = 0;
    float complexity_ = 0;
    unsigned int age_ = 0;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    friend bool operator==(const solution_info& a, const solution_info& b) {
        return a.text_ == b.text_ && a.score_ == b.score_ && a.fitness_ == b.fitness_ &&
               a.complexity_ == b.complexity_ && a.age_ == b.age_;
    }
};

/// -2 x complexity - rows x ln(max(|fitness|, 1e-15)) in single precision,
/// `rows` being the row count of the data table: it grows as error and
/// complexity fall. NaN when the fitness is NaN.
float solution_score(float complexity, float fitness, std::size_t rows);

/// A progress summary. Archive elements, in order: "solution_" (a random
/// member of the front), "generations_", "generations_per_sec_",
/// "evaluations_", "evaluations_per_sec_", "total_population_size_".
class search_progress {
public:
    solution_info solution_;
    float generations_ = 0;
    float generations_per_sec_ = 0;
    float evaluations_ = 0;
    float evaluations_per_sec_ = 0;
    /// 64 x the cores searching.
    int total_population_size_ = 0;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    friend bool operator==(const search_progress& a, const search_progress& b) {
        return a.solution_ == b.solution_ && a.generations_ == b.generations_ &&
               a.generations_per_sec_ == b.generations_per_sec_ && a.evaluations_ == b.evaluations_ &&
               a.evaluations_per_sec_ == b.evaluations_per_sec_ &&
               a.total_population_size_ == b.total_population_size_;
    }
};

/// The Pareto front in the front's own order. Archive element: "front_",
/// in Boost's vector layout (a forged count costs no memory on load).
class solution_frontier {
public:
    std::vector<solution_info> front_;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    friend bool operator==(const solution_frontier& a, const solution_frontier& b) { return a.front_ == b.front_; }
};

}  // namespace glimra
