#pragma once
/// evo::Search_progress: the snapshot that answers a progress request, and
/// the rule by which the snapshots of several searches add up.

#include <cstdint>

#include <boost/serialization/version.hpp>

#include "evo/engine/solution_front.hpp"

namespace evo {

/// How far a search has come: row evaluations, the average solution
/// generation of its islands, the cores it keeps busy and its front of
/// reported solutions. A plain value; a default one is the progress of a
/// search that has not started (0, 0, empty front, 0).
struct Search_progress {
    /// Row evaluations so far (a predictor record counts 4, an exact
    /// evaluation its rows).
    std::int64_t evaluations = 0;
    /// Average solution generations per island (integer division).
    std::int64_t generations = 0;
    Solution_front front;
    /// Evolve threads while the search runs, capped at the core count; 0
    /// otherwise.
    int cores_in_use = 0;

    /// Adds another search's progress to this one: evaluations and cores
    /// are summed (saturating at the type's limits), the larger generation
    /// count is kept, and the fronts are united as if every entry of the
    /// other were offered to this front in its order (so the result holds no
    /// dominated entry), in O(n log n).
    void merge(const Search_progress& other);

    /// Class version 0: evaluations, generations, cores_in_use, front.
    /// Instantiated in search_progress.cpp for our text archive and Boost's
    /// text and XML archives.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Search_progress, 0)
