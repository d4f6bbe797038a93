#pragma once
/// Loading a std::vector from an archive without trusting its count.
///
/// Boost's own vector loader reserves and default-constructs `count` items
/// before reading any of them, so a forged count in a network message costs
/// memory the input never backs. Bounded_list reads the same layout (count,
/// item_version, then each item) but grows only as items arrive; a count
/// beyond the input ends in the archive's own end-of-input exception.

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

namespace kel {

/// Stands in for a `std::vector<T>` member in an archive. Its archive traits
/// mirror the vector's (no class information for lists of numbers, class
/// information otherwise), so archives written through it and through
/// std::vector are the same. Every std::vector member of a record that
/// travels goes through it, saving and loading alike: the class information
/// of a type is written only at its first occurrence in an archive, so mixing
/// it with plain vectors of the same element type would shift the reader.
template <class T>
struct Bounded_list {
    std::vector<T>* v;

    template <class Archive>
    void save(Archive& ar, unsigned /*version*/) const {
        boost::serialization::stl::save_collection<Archive, std::vector<T>>(
            ar, *v, boost::serialization::collection_size_type(v->size()));
    }

    template <class Archive>
    void load(Archive& ar, unsigned /*version*/) {
        boost::serialization::collection_size_type count;
        ar >> boost::serialization::make_nvp("count", count);
        boost::serialization::item_version_type item_version(0);
        if (boost::serialization::library_version_type(3) < ar.get_library_version())
            ar >> boost::serialization::make_nvp("item_version", item_version);
        v->clear();
        v->reserve(std::min<std::size_t>(count, 64));
        for (std::size_t i = 0; i < count; ++i) {
            T item{};
            ar >> boost::serialization::make_nvp("item", item);
            v->push_back(std::move(item));
            ar.reset_object_address(&v->back(), &item);
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

/// Serialises `v` as the element `name` through a Bounded_list.
template <class Archive, class T>
void serialize_list(Archive& ar, const char* name, std::vector<T>& v) {
    Bounded_list<T> list{&v};
    ar & boost::serialization::make_nvp(name, list);
}

/// The saving side, for `save() const` members.
template <class Archive, class T>
void save_list(Archive& ar, const char* name, const std::vector<T>& v) {
    const Bounded_list<T> list{const_cast<std::vector<T>*>(&v)};
    ar << boost::serialization::make_nvp(name, list);
}

}  // namespace kel

namespace boost::serialization {

template <class T>
struct implementation_level<kel::Bounded_list<T>> : implementation_level<std::vector<T>> {};

template <class T>
struct tracking_level<kel::Bounded_list<T>> : tracking_level<std::vector<T>> {};

}  // namespace boost::serialization
