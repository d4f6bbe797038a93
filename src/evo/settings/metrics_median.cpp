// The weighted median estimator of the metrics, on Boost's weighted P-squared
// quantile accumulator. Kept in a file of its own: the accumulator framework
// is a heavy include.

#include "evo/settings/metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/weighted_p_square_quantile.hpp>

namespace evo {

namespace acc = boost::accumulators;

struct Weighted_median::Impl {
    acc::accumulator_set<double, acc::stats<acc::tag::weighted_p_square_quantile_for_median>, double> set;
};

Weighted_median::Weighted_median() : impl_(std::make_unique<Impl>()) {}
Weighted_median::~Weighted_median() = default;

void Weighted_median::add(double value, double weight) {
    if (count_ < 5) {
        first_values_[count_] = value;
        first_weights_[count_] = weight;
    }
    ++count_;
    impl_->set(value, acc::weight = weight);
}

double Weighted_median::estimate() const {
    if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
    if (count_ >= 5) return acc::weighted_p_square_quantile_for_median(impl_->set);
    // Before its fifth sample the estimator's middle marker is just whichever
    // sample came third (or nothing): take the weighted median of the few.
    std::array<std::size_t, 5> order{};
    std::iota(order.begin(), order.begin() + std::ptrdiff_t(count_), std::size_t(0));
    std::stable_sort(order.begin(), order.begin() + std::ptrdiff_t(count_),
                     [this](std::size_t a, std::size_t b) {
                         // NaN after every number, so the order stays strict.
                         const double x = first_values_[a], y = first_values_[b];
                         return x < y || (!std::isnan(x) && std::isnan(y));
                     });
    double total = 0;
    for (std::size_t i = 0; i < count_; ++i) total += first_weights_[i];
    double below = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        below += first_weights_[order[i]];
        if (below >= total / 2) return first_values_[order[i]];
    }
    return first_values_[order[count_ - 1]];
}

}  // namespace evo
