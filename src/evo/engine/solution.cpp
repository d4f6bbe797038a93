/*
 * Compares and validates solutions and reads or writes them through Boost archives, turning the
 * version-0 list of Solution_equation records into plain programs on load.
 */
#include "evo/engine/solution.hpp"

#include <utility>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "kel/bounded_list.hpp"
#include "kel/text_iarchive.hpp"

namespace evo {

// Equal only when both hold the same number of programs and each pair, taken in order, compares
// equal.
bool operator==(const Solution& a, const Solution& b) { return a.equations == b.equations; }

// A solution with no programs counts as well formed.
bool well_formed(const Solution& s) {
    for (const math::Bytecode& p : s.equations)
        if (!p.well_formed()) return false;
    return true;
}

template <class Archive>
void Solution::serialize(Archive& ar, unsigned version) {
    // Boost no longer refuses class versions newer than ours by itself, and
    // a layout we do not know must not be read as ours.
    if (Archive::is_loading::value && version > boost::serialization::version<Solution>::value)
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::unsupported_class_version,
                                              "evo::Solution"));
    // Only loading can meet version 0, since saving writes version 1; each record's program is
    // moved out, and the early return keeps the version-1 list from also being read.
    if (Archive::is_loading::value && version == 0) {
        std::vector<Solution_equation> legacy;
        kel::serialize_list(ar, "equations", legacy);
        equations.clear();
        equations.reserve(legacy.size());
        for (Solution_equation& e : legacy) equations.push_back(std::move(e.equation));
        return;
    }
    kel::serialize_list(ar, "equations", equations);
}

template <class Archive>
void Solution_equation::serialize(Archive& ar, unsigned /*version*/) {
    ar& boost::serialization::make_nvp("equation", equation);
}

GLIMRA_INSTANTIATE_SERIALIZE(Solution)
GLIMRA_INSTANTIATE_SERIALIZE(Solution_equation)

}  // namespace evo
