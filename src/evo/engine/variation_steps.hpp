#pragma once
/// The steps of the equation mutation, one by one (mutate runs them in this
/// order for every equation). Exposed for the tests and for callers that
/// need one step alone.

#include <cstddef>

#include "evo/engine/solution.hpp"
#include "evo/engine/variation_draws.hpp"
#include "kel/rand48.hpp"

namespace evo {

class Settings;

/// Where the target calls function k: every live instruction of program k
/// whose operator is above `integer`, with probability p/4, becomes the
/// constant it takes on one random row of the training data (series
/// uniform, row uniform), evaluated through the target's first call of
/// function k. A value that is not finite leaves the instruction as it is.
bool collapse_to_constants(Solution& s, std::size_t k, double p, kel::Rand48& rng, const Settings& settings);

/// The instruction pass: for each instruction i in order, argument rewiring
/// (i > 0, operator with arguments: r[0] and r[1] each, with probability p,
/// moved to r[bit] of the instruction they name), then each field with
/// probability p: the operator (random_mutation_operator), `real` (a fresh
/// Cauchy(0, 10) or plus Normal(0, 0.1), by a bit), `integer`
/// (mutate_integer), `x_index` (with more than one input), `misc_index`,
/// and, for i > 1, each register (a different earlier instruction). Integer
/// fields that end at 2147483647 or -2147483648 become 0.
bool mutate_instructions(math::Bytecode& program, const Function_ops& f, double p, kel::Rand48& rng);

/// Where the target calls function k: the divisor (r[1]) of every live
/// `divide` whose operator is above `integer` is evaluated in single
/// precision on four uniform rows of one uniform training series; when its
/// values there are finite and include both signs (or zero), it becomes the
/// constant mean of the four.
bool collapse_divisors(Solution& s, std::size_t k, kel::Rand48& rng, const Settings& settings);

/// The whole equation mutation of equation k with probability p:
///  1. a function without inputs is only re-initialised (random_equation),
///     with probability p, and nothing else happens;
///  2. with probability p/16, simplify_program with a random bit as the
///     expanding flag; success sets `simplified` (one constant-tuning step);
///  3. collapse_to_constants;
///  4. mutate_instructions;
///  5. collapse_divisors;
///  6. nesting_repair with probability 2p;
///  7. repair_program.
/// Returns whether the program changed.
bool mutate_equation(Solution& s, std::size_t k, double p, kel::Rand48& rng, const Settings& settings,
                     bool& simplified);

}  // namespace evo
