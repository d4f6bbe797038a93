#include "evo/engine/search_progress.hpp"

#include <algorithm>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "evo/engine/individual_archive.hpp"
#include "kel/text_iarchive.hpp"
#include "math/front/pareto_front_archive.hpp"

namespace evo {

void Search_progress::merge(const Search_progress& other) {
    // Copy the other front first: merging a progress into itself then
    // offers every entry to a front that already ties with it.
    const Solution_front incoming = other.front;
    evaluations += other.evaluations;
    generations = std::max(generations, other.generations);
    cores_in_use += other.cores_in_use;
    for (const Solution_item& item : incoming.front) front.insert(item);
}

template <class Archive>
void Search_progress::serialize(Archive& ar, unsigned /*version*/) {
    ar& boost::serialization::make_nvp("evaluations", evaluations);
    ar& boost::serialization::make_nvp("generations", generations);
    ar& boost::serialization::make_nvp("cores_in_use", cores_in_use);
    ar& boost::serialization::make_nvp("front", front);
}

GLIMRA_INSTANTIATE_SERIALIZE(Search_progress)

}  // namespace evo
