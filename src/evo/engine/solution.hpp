#pragma once
/// evo::Solution, the candidate model the search breeds (one register
/// program per unknown function of the target), and evo::Solution_equation,
/// the record older archives stored each program in.

#include <vector>

#include <boost/serialization/version.hpp>

#include "math/expr/bytecode.hpp"

namespace evo {

/// One program per unknown function: equations[i] is the body of the
/// target's function i. A value type.
///
/// A solution read from a client or peer may be short of programs, hold
/// empty programs or programs whose registers point forward or out of range;
/// every function of the engine treats those as the programs do (an invalid
/// argument reads NaN, an empty program has complexity 0 and evaluates to
/// NaN), and never reads outside a program.
struct Solution {
    std::vector<math::Bytecode> equations;

    Solution() = default;
    explicit Solution(std::vector<math::Bytecode> equations_) : equations(std::move(equations_)) {}

    /// Version 1: `equations` as a list of programs. Version 0 stored a list
    /// of Solution_equation records; reading one keeps each record's program.
    /// A newer version is refused (archive_exception unsupported_class_version).
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Same number of programs with the same instructions (a plain record
/// compare; see same_programs in processed_cache.hpp for structural equality).
bool operator==(const Solution& a, const Solution& b);
inline bool operator!=(const Solution& a, const Solution& b) { return !(a == b); }

/// Whether every program reads only earlier instructions and knows its
/// operators (math::Bytecode::well_formed).
bool well_formed(const Solution& s);

/// Legacy record of one program, read only inside version-0 solutions.
struct Solution_equation {
    math::Bytecode equation;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Solution, 1)
BOOST_CLASS_VERSION(::evo::Solution_equation, 0)
