#pragma once
/// Loading std::vector from an archive without trusting the stored count.
///
/// Boost's own vector loader reserves and resizes to the count it reads, so a
/// received archive that claims a billion elements allocates them before the
/// stream runs dry. load_vector reads the same layout (count, item_version,
/// items) element by element: memory grows only with what the archive really
/// holds, and a false count ends in the archive's own read error.
///
/// Include only from .cpp files that define serialize functions.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>

namespace math::archive_detail {

/// Stands in for a std::vector<T> while loading; its archive traits mirror
/// those of the vector so the bytes read are exactly the vector's.
template <class T>
struct Vector_loader {
    std::vector<T>& v;

    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        boost::serialization::collection_size_type count(0);
        ar >> boost::serialization::make_nvp("count", count);
        boost::serialization::item_version_type item_version(0);
        if (boost::serialization::library_version_type(3) < ar.get_library_version())
            ar >> boost::serialization::make_nvp("item_version", item_version);
        v.clear();
        v.reserve(std::min<std::size_t>(count, 256));
        for (std::size_t i = 0; i < count; ++i) {
            T item{};
            ar >> boost::serialization::make_nvp("item", item);
            v.push_back(std::move(item));
            ar.reset_object_address(&v.back(), &item);
        }
    }
};

/// Loads the vector stored under `name` with the standard vector layout.
template <class Archive, class T>
void load_vector(Archive& ar, const char* name, std::vector<T>& v) {
    Vector_loader<T> loader{v};
    ar >> boost::serialization::make_nvp(name, loader);
}

}  // namespace math::archive_detail

namespace boost::serialization {

template <class T>
struct implementation_level<math::archive_detail::Vector_loader<T>>
    : implementation_level<std::vector<T>> {};

template <class T>
struct tracking_level<math::archive_detail::Vector_loader<T>> : tracking_level<std::vector<T>> {};

}  // namespace boost::serialization
