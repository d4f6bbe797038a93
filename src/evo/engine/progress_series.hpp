#pragma once
/// evo::Progress_series: a labelled curve of points (error against time, for
/// instance), kept as an archive format for reports.

#include <string>
#include <utility>
#include <vector>

#include <boost/serialization/version.hpp>

namespace boost::archive {
class text_oarchive;
class text_iarchive;
class xml_oarchive;
class xml_iarchive;
}  // namespace boost::archive

namespace kel {
class Text_iarchive;
class Xml_iarchive;
}  // namespace kel

namespace evo {

struct Progress_series {
    std::string label;
    std::vector<std::pair<double, double>> points;

    /// `label`, then `points` as a list of pairs (elements first, second).
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Same label and the same points, NaN equal to NaN.
bool operator==(const Progress_series& a, const Progress_series& b);
inline bool operator!=(const Progress_series& a, const Progress_series& b) { return !(a == b); }

/// A list of series as the element `name`, in Boost's standard collection
/// layout (count, item_version, then each series), as a std::vector of them
/// archives; reading grows the list only as series arrive.
void serialize_series_list(boost::archive::text_oarchive& ar, const char* name, std::vector<Progress_series>& list);
void serialize_series_list(boost::archive::text_iarchive& ar, const char* name, std::vector<Progress_series>& list);
void serialize_series_list(kel::Text_iarchive& ar, const char* name, std::vector<Progress_series>& list);
void serialize_series_list(boost::archive::xml_oarchive& ar, const char* name, std::vector<Progress_series>& list);
void serialize_series_list(boost::archive::xml_iarchive& ar, const char* name, std::vector<Progress_series>& list);
void serialize_series_list(kel::Xml_iarchive& ar, const char* name, std::vector<Progress_series>& list);

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Progress_series, 0)
