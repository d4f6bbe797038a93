/*
 * Defines archive layout, equality and defaults for the per-operator options of one function. The
 * Function_options constructor gives each operator id its default complexity and enables a fixed
 * set. Loading repairs the list so it always has one entry per operator with a finite complexity.
 */
#include "evo/settings/op_options.hpp"

#include <cmath>
#include <cstddef>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "kel/bounded_list.hpp"
#include "kel/text_iarchive.hpp"
#include "math/expr/op.hpp"

namespace evo {

template <class Archive>
void Op_options::serialize(Archive& ar, unsigned /*version*/) {
    ar & boost::serialization::make_nvp("enabled", enabled);
    ar & boost::serialization::make_nvp("complexity", complexity);
}

bool operator==(const Op_options& a, const Op_options& b) {
    // NaN complexities count as equal. Otherwise an option holding NaN would not even equal
    // itself.
    return a.enabled == b.enabled && (a.complexity == b.complexity || (std::isnan(a.complexity) && std::isnan(b.complexity)));
}

Function_options::Function_options() : ops(static_cast<std::size_t>(math::op::op_count)) {
    for (int id = 0; id < math::op::op_count; ++id) {
        Op_options& o = ops[static_cast<std::size_t>(id)];
        o.complexity = default_complexity(id);
        // The range add through cos relies on the operator ids being numbered in that order.
        o.enabled = id == math::op::constant || id == math::op::variable || (id >= math::op::add && id <= math::op::cos);
    }
}

double Function_options::default_complexity(int id) {
    switch (id) {
    case math::op::constant:
    case math::op::integer:
    case math::op::variable:
    case math::op::add:
    case math::op::subtract:
    case math::op::multiply:
    case math::op::negate: return 1.0;
    case math::op::divide: return 2.0;
    case math::op::sin:
    case math::op::cos: return 3.0;
    case math::op::pow:
    case math::op::if_: return 5.0;
    // Any other id inside the operator table costs 4, and ids outside it cost 0.
    default: return id >= 0 && id < math::op::op_count ? 4.0 : 0.0;
    }
}

template <class Archive>
void Function_options::serialize(Archive& ar, unsigned /*version*/) {
    kel::serialize_list(ar, "ops", ops);
    if (Archive::is_loading::value) {
        // Resizing also cuts a longer loaded list down to op_count entries.
        ops.resize(static_cast<std::size_t>(math::op::op_count));
        for (std::size_t id = 0; id < ops.size(); ++id)
            if (!std::isfinite(ops[id].complexity)) ops[id].complexity = default_complexity(static_cast<int>(id));
    }
}

bool operator==(const Function_options& a, const Function_options& b) { return a.ops == b.ops; }

GLIMRA_INSTANTIATE_SERIALIZE(Op_options)
GLIMRA_INSTANTIATE_SERIALIZE(Function_options)

}  // namespace evo
