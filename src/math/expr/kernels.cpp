#include "math/expr/kernels.hpp"

#include <algorithm>
#include <limits>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/acosh.hpp>
#include <boost/math/special_functions/asinh.hpp>
#include <boost/math/special_functions/atanh.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace math::kernel {

namespace {

namespace bmp = boost::math::policies;

// Domain errors, poles and overflow come back as NaN or infinity instead of
// exceptions: a failing row costs no more than any other, and the finiteness
// check below turns all of them into NaN. The precision is Boost's default
// (double arguments are computed in long double): these operators are rare
// in searches, so their cost does not show, and the results are Boost's own.
using Nan_policy = bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                               bmp::overflow_error<bmp::ignore_error>,
                               bmp::evaluation_error<bmp::ignore_error>>;

template <class T>
T finite_or_nan(double r) {
    // Also catches results that are finite as doubles but overflow a float.
    if (!(std::abs(r) <= static_cast<double>(std::numeric_limits<T>::max()))) return nan<T>();
    return static_cast<T>(r);
}

double factorial_d(double a) {
    if (std::isnan(a)) return a;
    const double z = a + 1.0;
    // Below -20 tgamma reflects through Gamma(-z). Where that overflows, an
    // error-raising policy stops with an overflow error (so NaN) instead of
    // letting the quotient underflow to 0; keep that result without paying
    // for exceptions. Gamma(-z) is computed in the type a double is promoted
    // to, as tgamma does it.
    if (z <= -20.0 && std::floor(z) != z &&
        !std::isfinite(boost::math::tgamma(static_cast<long double>(-z), Nan_policy())))
        return std::numeric_limits<double>::quiet_NaN();
    return boost::math::tgamma(z, Nan_policy());
}
double erf_d(double a) { return std::isnan(a) ? a : boost::math::erf(a, Nan_policy()); }
double erfc_d(double a) { return std::isnan(a) ? a : boost::math::erfc(a, Nan_policy()); }
double asinh_d(double a) { return std::isnan(a) ? a : boost::math::asinh(a, Nan_policy()); }
double acosh_d(double a) { return std::isnan(a) ? a : boost::math::acosh(a, Nan_policy()); }
double atanh_d(double a) { return std::isnan(a) ? a : boost::math::atanh(a, Nan_policy()); }

}  // namespace

double factorial(double a) { return finite_or_nan<double>(factorial_d(a)); }
float factorial(float a) { return finite_or_nan<float>(factorial_d(a)); }
// erf and erfc hand a NaN argument back as it came, payload included.
double erf(double a) { return std::isnan(a) ? a : finite_or_nan<double>(erf_d(a)); }
float erf(float a) { return std::isnan(a) ? a : finite_or_nan<float>(erf_d(a)); }
double erfc(double a) { return std::isnan(a) ? a : finite_or_nan<double>(erfc_d(a)); }
float erfc(float a) { return std::isnan(a) ? a : finite_or_nan<float>(erfc_d(a)); }
double asinh(double a) { return finite_or_nan<double>(asinh_d(a)); }
float asinh(float a) { return finite_or_nan<float>(asinh_d(a)); }
double acosh(double a) { return finite_or_nan<double>(acosh_d(a)); }
float acosh(float a) { return finite_or_nan<float>(acosh_d(a)); }
double atanh(double a) { return finite_or_nan<double>(atanh_d(a)); }
float atanh(float a) { return finite_or_nan<float>(atanh_d(a)); }

// ---- Whole-data statistics --------------------------------------------------

double kahan_sum(const double* values, std::size_t count) {
    double sum = 0.0, carry = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double y = values[i] - carry;
        const double t = sum + y;
        carry = (t - sum) - y;
        sum = t;
    }
    return sum;
}

namespace {

double divisor(std::size_t count) { return count < 2 ? 1.0 : static_cast<double>(count); }

bool has_nan(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

}  // namespace

double stat_sum(const std::vector<double>& values) { return kahan_sum(values.data(), values.size()); }

double stat_mean(const std::vector<double>& values) { return stat_sum(values) / divisor(values.size()); }

double stat_std(const std::vector<double>& values) {
    const double mean = stat_mean(values);
    double sum = 0.0, carry = 0.0;
    for (double v : values) {
        const double y = (v - mean) * (v - mean) - carry;
        const double t = sum + y;
        carry = (t - sum) - y;
        sum = t;
    }
    return std::sqrt(sum / divisor(values.size()));
}

double stat_median(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    if (has_nan(values)) return nan<double>();
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double stat_iqr(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    if (has_nan(values)) return nan<double>();
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // floor(3n/4) < n for every n >= 1.
    return values[3 * n / 4] - values[n / 4];
}

double stat_iqm(std::vector<double>& values) {
    if (values.empty()) return 0.0;  // the range below is empty: sum 0 over divisor 1
    if (has_nan(values)) return nan<double>();
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const std::size_t lo = n / 4, hi = 3 * n / 4;
    return kahan_sum(values.data() + lo, hi - lo) / divisor(hi - lo);
}

}  // namespace math::kernel
