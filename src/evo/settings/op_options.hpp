#pragma once
/// evo::Op_options and evo::Function_options: which operators one function
/// of the target may use, and what each costs.

#include <vector>

#include <boost/serialization/version.hpp>

namespace evo {

/// One building block of one function.
struct Op_options {
    bool enabled = false;
    /// Added into a solution's complexity for each occurrence.
    double complexity = 0;

    /// Archive layout: `enabled`, `complexity`.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

bool operator==(const Op_options& a, const Op_options& b);
inline bool operator!=(const Op_options& a, const Op_options& b) { return !(a == b); }

/// The building blocks of one function: exactly one entry per operator id.
struct Function_options {
    std::vector<Op_options> ops;

    /// constant, variable, add, subtract, multiply, divide, sin and cos
    /// enabled; complexity 1 for constant ... multiply and negate, 2 for
    /// divide, 3 for sin and cos, 5 for pow and if, 4 for every other id.
    Function_options();

    /// The default complexity of operator `id` (0 outside the table).
    static double default_complexity(int id);

    /// Archive layout: `ops`. Loading brings the list to one entry per
    /// operator (new entries disabled with complexity 0) and replaces a
    /// complexity that is not a finite number by the operator's default, so
    /// a solution's complexity always stays comparable.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

bool operator==(const Function_options& a, const Function_options& b);
inline bool operator!=(const Function_options& a, const Function_options& b) { return !(a == b); }

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Op_options, 0)
BOOST_CLASS_VERSION(::evo::Function_options, 0)
