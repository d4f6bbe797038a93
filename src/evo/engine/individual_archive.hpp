#pragma once
/// Archive code of evo::Individual; included by the .cpp that instantiates it.

#include <boost/serialization/nvp.hpp>

#include "evo/engine/individual.hpp"

namespace evo {

template <class G>
template <class Archive>
void Individual<G>::serialize(Archive& ar, unsigned /*version*/) {
    ar& boost::serialization::make_nvp("encoding", encoding);
    ar& boost::serialization::make_nvp("fitness", fitness);
    ar& boost::serialization::make_nvp("age", age);
}

}  // namespace evo
