/*
 * Defines the archive code of Pareto_item and Pareto_front, each split into save and load through
 * split_member. An item is written as its object followed by its metrics as a list of doubles, and
 * reading fits that list back to N entries. A front is written as its plain list, and loading
 * rebuilds it through assign instead of copying the list in.
 */
#pragma once
/// Archive code of math::Pareto_item and math::Pareto_front. Include it only
/// in the .cpp that instantiates a front's archives (and in tests).

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>

#include "kel/bounded_list.hpp"
#include "math/front/pareto_front.hpp"

namespace math {

template <class T, std::size_t N>
template <class Archive>
void Pareto_item<T, N>::serialize(Archive& ar, unsigned version) {
    boost::serialization::split_member(ar, *this, version);
}

template <class T, std::size_t N>
template <class Archive>
void Pareto_item<T, N>::save(Archive& ar, unsigned /*version*/) const {
    ar << boost::serialization::make_nvp("object", object);
    // The array is copied into a vector, so saving and loading both handle a list of doubles.
    const std::vector<double> m(metrics.begin(), metrics.end());
    kel::save_list(ar, "metrics", m);
}

template <class T, std::size_t N>
template <class Archive>
void Pareto_item<T, N>::load(Archive& ar, unsigned /*version*/) {
    ar >> boost::serialization::make_nvp("object", object);
    std::vector<double> m;
    kel::serialize_list(ar, "metrics", m);
    // Example with N = 2: a stored list [0.5] loads as {0.5, NaN}, and [0.5, 3, 9] loads as {0.5,
    // 3}.
    for (std::size_t k = 0; k < N; ++k)
        metrics[k] = k < m.size() ? m[k] : std::numeric_limits<double>::quiet_NaN();
}

template <class T, std::size_t N>
template <class Archive>
void Pareto_front<T, N>::serialize(Archive& ar, unsigned version) {
    boost::serialization::split_member(ar, *this, version);
}

template <class T, std::size_t N>
template <class Archive>
void Pareto_front<T, N>::save(Archive& ar, unsigned /*version*/) const {
    kel::save_list(ar, "front", front);
}

template <class T, std::size_t N>
template <class Archive>
void Pareto_front<T, N>::load(Archive& ar, unsigned /*version*/) {
    std::vector<Pareto_item<T, N>> items;
    kel::serialize_list(ar, "front", items);
    assign(std::move(items));
}

}  // namespace math
