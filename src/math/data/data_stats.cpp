#include "math/data/data_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "kel/text_iarchive.hpp"

namespace math {

template <class Archive>
void Data_stats::serialize(Archive& ar, unsigned /*version*/) {
    ar & boost::serialization::make_nvp("min", min);
    ar & boost::serialization::make_nvp("max", max);
    ar & boost::serialization::make_nvp("mean", mean);
    ar & boost::serialization::make_nvp("median", median);
    ar & boost::serialization::make_nvp("sd", sd);
    ar & boost::serialization::make_nvp("iqm", iqm);
    ar & boost::serialization::make_nvp("iqr", iqr);
}

GLIMRA_INSTANTIATE_SERIALIZE(Data_stats)

bool operator==(const Data_stats& a, const Data_stats& b) noexcept {
    const double av[] = {a.min, a.max, a.mean, a.median, a.sd, a.iqm, a.iqr};
    const double bv[] = {b.min, b.max, b.mean, b.median, b.sd, b.iqm, b.iqr};
    return std::memcmp(av, bv, sizeof av) == 0;
}

Data_stats compute_column_stats(double* values, int n) {
    // Drop non-finite values by swapping them behind the live range; order
    // does not matter because the survivors are sorted next.
    for (int i = n - 1; i >= 0; --i) {
        if (!std::isfinite(values[i])) {
            std::swap(values[i], values[n - 1]);
            --n;
        }
    }
    Data_stats s;
    if (n <= 0) return s;
    std::sort(values, values + n);

    // The running-mean recurrence in ascending order gives the population
    // variance without the cancellation of sum-of-squares formulas.
    double sum = 0;
    double variance = 0;
    for (int k = 1; k <= n; ++k) {
        const double x = values[k - 1];
        sum += x;
        if (k >= 2) {
            const double m = sum / k;
            variance = (x - m) * (x - m) / (k - 1) + variance * (k - 1) / k;
        }
    }
    s.mean = sum / n;
    s.sd = std::sqrt(variance);

    // An empty quartile range (n == 1) makes iqm 0/0, NaN by design.
    const int q1 = n / 4;
    const int q3 = static_cast<int>(3LL * n / 4);
    double inner = 0;
    for (int i = q1; i < q3; ++i) inner += values[i];
    s.iqm = inner / (q3 - q1);
    s.iqr = values[q3] - values[q1];
    s.min = values[0];
    s.max = values[n - 1];
    s.median = values[n / 2];
    return s;
}

}  // namespace math
