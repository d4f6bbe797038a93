#pragma once
/// The front of solutions that travels to clients and peers: Pareto items of
/// an individual solution with metrics (error on the validation data,
/// complexity). Their archives are instantiated in solution_front.cpp for the
/// text and XML archives, so users need no archive code of their own.

#include "evo/engine/individual.hpp"
#include "evo/engine/solution.hpp"
#include "math/front/pareto_front.hpp"

namespace evo {

using Solution_individual = Individual<Solution>;
using Solution_item = math::Pareto_item<Solution_individual, 2>;
using Solution_front = math::Pareto_front<Solution_individual, 2>;

}  // namespace evo
