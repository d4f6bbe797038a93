/*
 * Serializes a series, checks its column lengths and builds series row by row. append_row pads t
 * and w when only one side has them, so the destination stays well formed after each call.
 */
#include "math/data/data_series.hpp"

#include <cmath>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "kel/text_iarchive.hpp"

namespace math {

template <class Archive>
void Data_series::serialize(Archive& ar, unsigned /*version*/) {
    // The order t, w, x is the archive layout.
    ar & boost::serialization::make_nvp("t", t);
    ar & boost::serialization::make_nvp("w", w);
    ar & boost::serialization::make_nvp("x", x);
}

GLIMRA_INSTANTIATE_SERIALIZE(Data_series)

bool Data_series::well_formed() const noexcept {
    const int n = rows();
    for (const auto& c : x.cols)
        if (c.size() != n) return false;
    return (t.empty() || t.size() == n) && (w.empty() || w.size() == n);
}

void append_row(Data_series& destination, const Data_series& source, int row) {
    const int n = destination.rows();
    const bool inside = row >= 0 && row < source.rows();
    // Gives NaN for a row outside the source or past the end of a short column.
    const auto at = [&](const Data_column& c) { return inside && row < c.size() ? c[row] : NAN; };

    if (!source.t.empty()) {
        // The destination's earlier rows get time 0.0, so t stays as long as the rows.
        if (destination.t.empty()) destination.t.resize(n, 0.0);
        destination.t.push_back(at(source.t));
    } else if (!destination.t.empty()) {
        destination.t.push_back(inside ? static_cast<double>(row) : NAN);
    }

    if (!source.w.empty()) {
        if (destination.w.empty()) destination.w.resize(n, 1.0);
        destination.w.push_back(at(source.w));
    } else if (!destination.w.empty()) {
        destination.w.push_back(1.0);
    }

    // The destination takes the source's input column count, and extra destination columns are
    // dropped.
    destination.x.cols.resize(source.x.cols.size());
    for (std::size_t j = 0; j < source.x.cols.size(); ++j) {
        Data_column& column = destination.x.cols[j];
        column.resize(n);
        column.push_back(at(source.x.cols[j]));
    }
}

}  // namespace math
