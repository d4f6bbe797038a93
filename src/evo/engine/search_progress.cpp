#include "evo/engine/search_progress.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "evo/engine/individual_archive.hpp"
#include "kel/text_iarchive.hpp"
#include "math/front/pareto_front_archive.hpp"

namespace evo {

namespace {

// Counts from peers are outside input: a sum past the type's range stays at
// its end instead of wrapping to a negative total.
template <class T>
T saturating_add(T a, T b) {
    T sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

}  // namespace

void Search_progress::merge(const Search_progress& other) {
    // Merging a progress into itself: every entry ties with itself, so only
    // the counts change (read before they are written).
    const std::int64_t other_evaluations = other.evaluations;
    const std::int64_t other_generations = other.generations;
    const int other_cores = other.cores_in_use;
    if (&other != this && !other.front.empty()) {
        // What inserting the other's entries one by one into ours would keep
        // (ours first, so an exact tie keeps ours), in O(n log n) instead of
        // one scan of our front per entry.
        std::vector<Solution_item> items;
        items.reserve(front.size() + other.front.size());
        for (Solution_item& x : front.front) items.push_back(std::move(x));
        items.insert(items.end(), other.front.front.begin(), other.front.front.end());
        front.assign(std::move(items));
    }
    evaluations = saturating_add(evaluations, other_evaluations);
    generations = std::max(generations, other_generations);
    cores_in_use = saturating_add(cores_in_use, other_cores);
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
