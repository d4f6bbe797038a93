/*
 * Provides equality and Boost serialization for Progress_series, plus the functions that archive a
 * vector of series. Equality treats two NaN coordinates as equal; otherwise a series holding a NaN
 * would not equal even itself. One template, series_list, serves six non-template overloads, one
 * per archive class, so the header can declare them against forward declarations alone.
 */
#include "evo/engine/progress_series.hpp"

#include <cmath>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "kel/bounded_list.hpp"
#include "kel/text_iarchive.hpp"

namespace evo {

namespace {

// a == b covers ordinary values and infinities, and the NaN test covers what == rejects. For
// example, same(NaN, NaN) is true and same(NaN, 1.0) is false.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

bool operator==(const Progress_series& a, const Progress_series& b) {
    // Sizes are checked first, so the loop's indices stay inside both point lists.
    if (a.label != b.label || a.points.size() != b.points.size()) return false;
    for (std::size_t i = 0; i < a.points.size(); ++i)
        if (!same(a.points[i].first, b.points[i].first) || !same(a.points[i].second, b.points[i].second))
            return false;
    return true;
}

template <class Archive>
void Progress_series::serialize(Archive& ar, unsigned /*version*/) {
    // Reading follows the order of writing, so the label must stay before the points.
    ar& boost::serialization::make_nvp("label", label);
    kel::serialize_list(ar, "points", points);
}

GLIMRA_INSTANTIATE_SERIALIZE(Progress_series)

namespace {

// Each overload below forwards here, so the layout is written once for every archive kind.
template <class Archive>
void series_list(Archive& ar, const char* name, std::vector<Progress_series>& list) {
    kel::serialize_list(ar, name, list);
}

}  // namespace

// Output archive: the list is written from list.
void serialize_series_list(boost::archive::text_oarchive& ar, const char* name, std::vector<Progress_series>& list) {
    series_list(ar, name, list);
}
// Input archives fill list from the archive.
void serialize_series_list(boost::archive::text_iarchive& ar, const char* name, std::vector<Progress_series>& list) {
    series_list(ar, name, list);
}
void serialize_series_list(kel::Text_iarchive& ar, const char* name, std::vector<Progress_series>& list) {
    series_list(ar, name, list);
}
void serialize_series_list(boost::archive::xml_oarchive& ar, const char* name, std::vector<Progress_series>& list) {
    series_list(ar, name, list);
}
void serialize_series_list(boost::archive::xml_iarchive& ar, const char* name, std::vector<Progress_series>& list) {
    series_list(ar, name, list);
}
void serialize_series_list(kel::Xml_iarchive& ar, const char* name, std::vector<Progress_series>& list) {
    series_list(ar, name, list);
}

}  // namespace evo
