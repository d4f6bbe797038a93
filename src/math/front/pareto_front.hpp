#pragma once
/// math::Pareto_item and math::Pareto_front: the entries of a front of
/// minimised metrics and the rules by which a front takes and drops them.
///
/// The archive code sits in math/front/pareto_front_archive.hpp so that this
/// header stays light; the .cpp that archives a front of some T includes it
/// and instantiates the templates.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace math {

/// An object with the N metrics that place it on a front; every metric is
/// minimised. A default item has NaN metrics (worse than any measured one).
template <class T, std::size_t N>
struct Pareto_item {
    T object{};
    std::array<double, N> metrics = unmeasured();

    static std::array<double, N> unmeasured() {
        std::array<double, N> m;
        m.fill(std::numeric_limits<double>::quiet_NaN());
        return m;
    }

    /// The object, then the metrics as a list of exactly N doubles; reading
    /// cuts a longer list and pads a shorter one with NaN.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
};

/// Whether metric value a is better than b: lower, or a number against NaN.
/// +infinity is an ordinary number here (NaN is worse).
inline bool metric_better(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

/// a weakly dominates b when b is better than a in no metric; an exact tie in
/// every metric counts, so a front refuses a duplicate of an entry.
template <std::size_t N>
bool weakly_dominates(const std::array<double, N>& a, const std::array<double, N>& b) {
    for (std::size_t k = 0; k < N; ++k)
        if (metric_better(b[k], a[k])) return false;
    return true;
}

template <class T, std::size_t N>
bool weakly_dominates(const Pareto_item<T, N>& a, const Pareto_item<T, N>& b) {
    return weakly_dominates(a.metrics, b.metrics);
}

/// A set of items none of which weakly dominates another. The list is in no
/// particular order: insertion appends, and removal swaps the removed entry
/// with the last one and shortens the list. No size limit.
///
/// A plain value; not synchronised (the session guards its own front).
template <class T, std::size_t N>
class Pareto_front {
public:
    using item_type = Pareto_item<T, N>;

    std::vector<item_type> front;

    /// True when no entry weakly dominates x.
    bool accepts(const item_type& x) const {
        for (const item_type& e : front)
            if (weakly_dominates(e, x)) return false;
        return true;
    }

    /// Refuses x (false) when an entry weakly dominates it; otherwise removes
    /// every entry x weakly dominates, appends x and returns true.
    bool insert(const item_type& x) {
        if (!accepts(x)) return false;
        remove_dominated_by(x.metrics);
        front.push_back(x);
        return true;
    }
    bool insert(item_type&& x) {
        if (!accepts(x)) return false;
        remove_dominated_by(x.metrics);
        front.push_back(std::move(x));
        return true;
    }

    /// Inserts a copy of every item of `other`, in its order. Merging a front
    /// into itself changes nothing (every entry ties with itself).
    void merge(const Pareto_front& other) {
        if (&other == this) return;
        for (const item_type& x : other.front) insert(x);
    }

    /// Replaces the entries by the items that inserting `items` one by one
    /// into an empty front would keep: those no other item strictly
    /// dominates, the first of exact ties. They stay in the given order, so a
    /// list that already is a front is kept as it is. Two-metric lists take
    /// O(n log n) (a sort and one sweep) rather than insertion's O(n^2), so a
    /// long list from a peer costs no more than sorting it.
    void assign(std::vector<item_type> items) {
        if constexpr (N == 2) {
            std::vector<std::size_t> order(items.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            // By error, then complexity, then position, with NaN last.
            std::stable_sort(order.begin(), order.end(), [&items](std::size_t a, std::size_t b) {
                const auto& ma = items[a].metrics;
                const auto& mb = items[b].metrics;
                if (metric_better(ma[0], mb[0])) return true;
                if (metric_better(mb[0], ma[0])) return false;
                return metric_better(ma[1], mb[1]);
            });
            // Everything before an item in this order is no worse in error;
            // it survives only with a complexity better than all of those.
            std::vector<std::uint8_t> keep(items.size(), 0);
            bool any = false;
            double best = 0.0;
            for (std::size_t i : order) {
                const double c = items[i].metrics[1];
                if (!any || metric_better(c, best)) {
                    keep[i] = 1;
                    best = c;
                    any = true;
                }
            }
            front.clear();
            front.reserve(items.size());
            for (std::size_t i = 0; i < items.size(); ++i)
                if (keep[i]) front.push_back(std::move(items[i]));
        } else {
            front.clear();
            for (item_type& x : items) insert(std::move(x));
        }
    }

    std::size_t size() const { return front.size(); }
    bool empty() const { return front.empty(); }
    void clear() { front.clear(); }

    /// The list of items. Reading goes through assign, so a front from a
    /// peer that breaks the rule (an entry dominating another, a duplicate)
    /// arrives repaired, and a valid front reads back unchanged.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);

private:
    // From the last entry to the first, so an entry swapped into place has
    // already been examined.
    void remove_dominated_by(const std::array<double, N>& m) {
        for (std::size_t i = front.size(); i-- > 0;) {
            if (!weakly_dominates(m, front[i].metrics)) continue;
            if (i + 1 != front.size()) std::swap(front[i], front.back());
            front.pop_back();
        }
    }
};

}  // namespace math
