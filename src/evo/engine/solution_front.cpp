/*
 * Instantiates the archive code of the front's types once: the individual inside namespace evo,
 * the Pareto item and front inside namespace math.
 */
#include "evo/engine/solution_front.hpp"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>

#include "evo/engine/individual_archive.hpp"
#include "kel/text_iarchive.hpp"
#include "math/front/pareto_front_archive.hpp"

namespace evo {

GLIMRA_INSTANTIATE_SERIALIZE(Solution_individual)

}  // namespace evo

namespace math {

GLIMRA_INSTANTIATE_SERIALIZE(evo::Solution_item)
GLIMRA_INSTANTIATE_SERIALIZE(evo::Solution_front)

}  // namespace math
