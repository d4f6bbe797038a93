/*
 * Provides equality and Boost serialization for Results_statistics. Equality compares each member,
 * but two not-a-date-time durations count as equal and so do two NaN rates. A default record has a
 * not-a-date-time duration, so this is what lets it equal another default record.
 */
#include "evo/engine/results_statistics.hpp"

#include <cmath>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/nvp.hpp>

#include "kel/text_iarchive.hpp"

namespace evo {

namespace {

// Not-a-date-time compares unequal to itself, like NaN; a record does not.
bool same(const boost::posix_time::time_duration& a, const boost::posix_time::time_duration& b) {
    // When a is not-a-date-time, the result rests on b alone; otherwise the plain duration
    // comparison decides.
    return a.is_not_a_date_time() ? b.is_not_a_date_time() : a == b;
}

// For example, two NaN generation rates compare equal here.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

bool operator==(const Results_statistics& a, const Results_statistics& b) {
    // Counts are compared exactly; only duration and the two rates need the special cases.
    return same(a.duration, b.duration) && a.cpu_cores == b.cpu_cores && a.generations == b.generations &&
           a.evaluations == b.evaluations && same(a.generation_rate, b.generation_rate) &&
           same(a.evaluations_rate, b.evaluations_rate) && a.last_improved_evals == b.last_improved_evals;
}

template <class Archive>
void Results_statistics::serialize(Archive& ar, unsigned /*version*/) {
    // This order is the archive layout. Reordering or inserting members changes what earlier
    // archives read back as.
    ar& boost::serialization::make_nvp("duration", duration);
    ar& boost::serialization::make_nvp("cpu_cores", cpu_cores);
    ar& boost::serialization::make_nvp("generations", generations);
    ar& boost::serialization::make_nvp("evaluations", evaluations);
    ar& boost::serialization::make_nvp("generation_rate", generation_rate);
    ar& boost::serialization::make_nvp("evaluations_rate", evaluations_rate);
    ar& boost::serialization::make_nvp("last_improved_evals", last_improved_evals);
}

GLIMRA_INSTANTIATE_SERIALIZE(Results_statistics)

}  // namespace evo
