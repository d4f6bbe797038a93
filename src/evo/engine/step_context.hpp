#pragma once
/// evo::Step_context: what every operation of one island step reads besides
/// the genome it works on.

#include "evo/engine/individual.hpp"
#include "evo/engine/predictor.hpp"

namespace evo {

class Settings;

/// The settings of the search (read only; their evaluation counter is the
/// one shared write), the island's current best predictor, whose rows cheap
/// scores are taken on, and the index of the island that asks (it decides
/// the metric substitution of odd islands). Cheap to build: references only,
/// valid for the duration of the call it is passed to.
struct Step_context {
    const Settings& settings;
    const Individual<Predictor>& predictor;
    int island_index = 0;
};

}  // namespace evo
