#pragma once
/// Per-operator evaluation rules, shared by every evaluator.
///
/// The rules are templates on the value type (double for the one-row and pair
/// evaluators, float for the quad evaluator): apply<T>(op, a, b, c) for one
/// value, apply_lanes<T, Lanes>(op, a, b, c, out) for a group of rows with one
/// dispatch per call, apply_block(op, a, b, c, out, n) for a whole block of
/// rows. Nothing here allocates, locks, throws or calls a virtual function.
/// Bad input gives NaN.
///
/// One function per operator and precision. sin, cos, tan, exp, log, pow,
/// tanh, sinh, cosh, asin, acos, atan, atan2 (and logistic and gauss, which
/// are built on exp) come from the vector math library at one vector width,
/// chosen once per process from the processor's instruction set; a single
/// value or a short group is padded to that width. Every form (one row,
/// pair, quad, block, derivatives) therefore gives a row the same value on a
/// given machine, whatever rows are evaluated with it. The vector routines
/// stay within 4 ulp of the standard library's; another machine with a
/// different vector width may differ in those last bits. Arithmetic,
/// comparisons, rounding, sqrt and fmod are exact IEEE operations and agree
/// everywhere. The special functions (factorial, erf, erfc, asinh, acosh,
/// atanh) are Boost.Math's, at its default precision.
///
/// Leaves that read data (variable, the raw-variable history forms) and the
/// operators that are not kernel operators (f_, D, the expression history
/// forms, structural operators, whole-data statistics, N, density) are the
/// evaluators' business: apply() gives NaN for them. The window rules of the
/// history operators and the whole-data statistics are provided below as
/// helpers so every evaluator computes them the same way.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "math/expr/expression.hpp"
#include "math/expr/op.hpp"

namespace math::kernel {

template <class T>
constexpr T nan() {
    return std::numeric_limits<T>::quiet_NaN();
}

template <class T>
inline bool is_nan(T v) {
    return std::isnan(v);
}

inline bool any_nan(double a, double b) { return std::isnan(a) || std::isnan(b); }
inline bool any_nan(float a, float b) { return std::isnan(a) || std::isnan(b); }

// Special functions: Boost.Math with domain errors, poles and overflow turned
// into NaN, and any result beyond the largest finite value of the type also
// NaN. Defined out of line so only kernels.cpp pays for Boost.Math.
double factorial(double a);
float factorial(float a);
double erf(double a);
float erf(float a);
double erfc(double a);
float erfc(float a);
double asinh(double a);
float asinh(float a);
double acosh(double a);
float acosh(float a);
double atanh(double a);
float atanh(float a);

// ---- Vector math --------------------------------------------------------

/// The functions taken from the vector math library.
enum class Vector_fn : std::uint8_t { sin, cos, tan, exp, log, pow, tanh, sinh, cosh, asin, acos, atan, atan2 };

/// fn over n values (any n); b is read only by pow and atan2 and may be null
/// otherwise. out may be a or b.
void vector_math(Vector_fn fn, const double* a, const double* b, double* out, std::size_t n);
void vector_math(Vector_fn fn, const float* a, const float* b, float* out, std::size_t n);

// One value of each: the same routine and width as the block kernels.
double sin(double a);
float sin(float a);
double cos(double a);
float cos(float a);
double tan(double a);
float tan(float a);
double exp(double a);
float exp(float a);
double log(double a);
float log(float a);
double pow(double a, double b);
float pow(float a, float b);
double tanh(double a);
float tanh(float a);
double sinh(double a);
float sinh(float a);
double cosh(double a);
float cosh(float a);
double asin(double a);
float asin(float a);
double acos(double a);
float acos(float a);
double atan(double a);
float atan(float a);
double atan2(double a, double b);
float atan2(float a, float b);

/// The instruction sets the block kernels and the vector math are built for:
/// the standard functions one value at a time, or the vector math library
/// with the x86-64 baseline (SSE2, 2 doubles or 4 floats), AVX2 (4 or 8) or
/// AVX-512 (8 or 16). The widest one the processor supports is chosen at the
/// first evaluation; a build without the vector library uses `standard`.
enum class Vector_isa { standard, baseline, avx2, avx512 };

/// The instruction set in use, and a name for it ("standard library",
/// "x86-64", "AVX2", "AVX-512").
Vector_isa vector_isa();
const char* vector_isa_name(Vector_isa isa);
/// Whether the processor (and the build) can run `isa`.
bool vector_isa_supported(Vector_isa isa);
/// Switches every kernel to `isa`; false (and no change) when unsupported.
/// For tests and benchmarks that compare instruction sets: values computed
/// before and after differ in the last bits of the vector math functions, so
/// nothing may be evaluating meanwhile, and cached statistics keep their
/// old values.
bool select_vector_isa(Vector_isa isa);

// ---- Block kernels ----------------------------------------------------------

/// Block lengths are padded to a multiple of this many values (the widest
/// vector of floats), so no kernel needs a scalar tail.
constexpr std::size_t block_quantum = 16;

/// One kernel operator over n values, n a multiple of block_quantum: the same
/// values apply() gives one by one. a, b and c each point at n values (the
/// unused ones are not read; pass a). out must not overlap a, b or c unless
/// it is the same array. Operators apply() does not compute give NaN.
void apply_block(const Op& op, const double* a, const double* b, const double* c, double* out, std::size_t n);
void apply_block(const Op& op, const float* a, const float* b, const float* c, float* out, std::size_t n);
/// A block kernel: apply_block for one operator, without the dispatch.
template <class T>
using Block_kernel = void (*)(const Op& op, const T* a, const T* b, const T* c, T* out, std::size_t n);
/// The block kernels of the instruction set in use, indexed by
/// block_kernel_index(id): apply_block for each operator without the
/// dispatch. Look the table up once per call of an evaluator: a change of
/// instruction set (select_vector_isa) makes it stale.
template <class T>
const Block_kernel<T>* block_kernels();
template <>
const Block_kernel<double>* block_kernels<double>();
template <>
const Block_kernel<float>* block_kernels<float>();
/// The operator's entry in block_kernels(); unknown ids share the NaN kernel.
inline std::size_t block_kernel_index(op::OP_ID id) {
    return op::is_valid(id) ? static_cast<std::size_t>(id) : static_cast<std::size_t>(op::op_count);
}

/// static_cast<float> of n values, n a multiple of block_quantum.
void convert_block(const double* in, float* out, std::size_t n);

// Truth values are 1 and 0; an argument is true when it is greater than 0.
template <class T>
inline T truth(bool b) {
    return b ? T(1) : T(0);
}

template <class T>
inline T step(T a) {
    if (is_nan(a)) return nan<T>();
    return a <= T(0) ? T(0) : T(1);
}
template <class T>
inline T sgn(T a) {
    if (is_nan(a)) return nan<T>();
    if (a == T(0)) return T(0);
    return a < T(0) ? T(-1) : T(1);
}
template <class T>
inline T min(T a, T b) {
    if (any_nan(a, b)) return nan<T>();
    return b > a ? a : b;
}
template <class T>
inline T max(T a, T b) {
    if (any_nan(a, b)) return nan<T>();
    return a > b ? a : b;
}
template <class T>
inline T round(T a) {
    return a < T(0) ? std::ceil(a - T(0.5)) : std::floor(a + T(0.5));
}
template <class T>
inline T equal(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a == b);
}
template <class T>
inline T less(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a < b);
}
template <class T>
inline T less_or_equal(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a <= b);
}
template <class T>
inline T greater(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a > b);
}
template <class T>
inline T greater_or_equal(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a >= b);
}
template <class T>
inline T logical_and(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a > T(0) && b > T(0));
}
template <class T>
inline T logical_or(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>(a > T(0) || b > T(0));
}
template <class T>
inline T logical_xor(T a, T b) {
    return any_nan(a, b) ? nan<T>() : truth<T>((a > T(0)) != (b > T(0)));
}
template <class T>
inline T logical_not(T a) {
    if (is_nan(a)) return nan<T>();
    return truth<T>(a <= T(0));
}
/// A NaN condition selects the third argument.
template <class T>
inline T if_(T a, T b, T c) {
    return a > T(0) ? b : c;
}
template <class T>
inline T require(T a) {
    return a > T(0) ? T(0) : nan<T>();
}
template <class T>
inline T between(T a, T b, T c) {
    if (is_nan(a) || is_nan(b) || is_nan(c)) return nan<T>();
    return truth<T>(b <= a && a <= c);
}
/// The lower bound wins when the bounds are crossed.
template <class T>
inline T constrain(T a, T b, T c) {
    if (is_nan(a) || is_nan(b) || is_nan(c)) return nan<T>();
    const T m = a < c ? a : c;
    return b < m ? m : b;
}
template <class T>
inline T logistic(T a) {
    return T(1) / (kernel::exp(-a) + T(1));
}
template <class T>
inline T gauss(T a) {
    return kernel::exp(-(a * a));
}

/// The value of one kernel node from its argument values (unused ones are
/// ignored). NaN for operators the kernels do not compute (see above).
template <class T>
inline T apply(const Op& op, T a, T b, T c) {
    switch (op.id) {
    case op::constant: return static_cast<T>(op.real);
    case op::integer: return static_cast<T>(op.integer);
    case op::add: return a + b;
    case op::subtract: return a - b;
    case op::multiply: return a * b;
    case op::divide: return a / b;
    case op::sin: return kernel::sin(a);
    case op::cos: return kernel::cos(a);
    case op::negate: return -a;
    case op::factorial: return kernel::factorial(a);
    case op::pow: return kernel::pow(a, b);
    case op::exp: return kernel::exp(a);
    case op::log: return kernel::log(a);
    case op::abs: return std::abs(a);
    case op::if_: return if_(a, b, c);
    case op::equation_equal: return equal(a, b);
    case op::logistic: return logistic(a);
    case op::step: return step(a);
    case op::sgn: return sgn(a);
    case op::gauss: return gauss(a);
    case op::min: return kernel::min(a, b);
    case op::max: return kernel::max(a, b);
    case op::mod: return std::fmod(a, b);
    case op::floor: return std::floor(a);
    case op::ceil: return std::ceil(a);
    case op::round: return kernel::round(a);
    case op::tan: return kernel::tan(a);
    case op::equal: return equal(a, b);
    case op::less: return less(a, b);
    case op::less_or_equal: return less_or_equal(a, b);
    case op::greater: return greater(a, b);
    case op::greater_or_equal: return greater_or_equal(a, b);
    case op::and_: return logical_and(a, b);
    case op::or_: return logical_or(a, b);
    case op::xor_: return logical_xor(a, b);
    case op::not_: return logical_not(a);
    case op::tanh: return kernel::tanh(a);
    case op::sqrt: return std::sqrt(a);
    case op::asin: return kernel::asin(a);
    case op::acos: return kernel::acos(a);
    case op::atan: return kernel::atan(a);
    case op::atan2: return kernel::atan2(a, b);
    case op::require: return require(a);
    case op::between: return between(a, b, c);
    case op::constrain: return constrain(a, b, c);
    case op::erf: return kernel::erf(a);
    case op::erfc: return kernel::erfc(a);
    case op::sinh: return kernel::sinh(a);
    case op::cosh: return kernel::cosh(a);
    case op::asinh: return kernel::asinh(a);
    case op::acosh: return kernel::acosh(a);
    case op::atanh: return kernel::atanh(a);
    default: return nan<T>();
    }
}

/// A tree node's value from all of its argument values: NaN when there are
/// fewer than min_args (or min_args exceeds 3); otherwise the kernel on the
/// first arguments, then a left fold over every further argument, whatever
/// the operator's max_args: add(1, 2, 3, 4) = add(add(add(1, 2), 3), 4).
template <class T>
inline T apply_fold(const Op& op, const T* values, std::size_t count) {
    const int n = op::min_args(op.id);
    if (n > 3 || count < static_cast<std::size_t>(n)) return nan<T>();
    const T a = count > 0 ? values[0] : nan<T>();
    const T b = count > 1 ? values[1] : nan<T>();
    const T c = count > 2 ? values[2] : nan<T>();
    T result = apply<T>(op, a, b, c);
    for (std::size_t j = n > 2 ? static_cast<std::size_t>(n) : 2; j < count; ++j)
        result = apply<T>(op, result, values[j], nan<T>());
    return result;
}

namespace detail {
template <class T, int Lanes, class F>
inline void each_lane(const T* a, T* out, F f) {
    for (int k = 0; k < Lanes; ++k) out[k] = f(a[k]);
}
template <class T, int Lanes, class F>
inline void each_lane(const T* a, const T* b, T* out, F f) {
    for (int k = 0; k < Lanes; ++k) out[k] = f(a[k], b[k]);
}
template <class T, int Lanes, class F>
inline void each_lane(const T* a, const T* b, const T* c, T* out, F f) {
    for (int k = 0; k < Lanes; ++k) out[k] = f(a[k], b[k], c[k]);
}
}  // namespace detail

/// The vector math function behind a kernel operator, if it has one.
inline bool vector_fn_of(op::OP_ID id, Vector_fn& fn) {
    switch (id) {
    case op::sin: fn = Vector_fn::sin; return true;
    case op::cos: fn = Vector_fn::cos; return true;
    case op::tan: fn = Vector_fn::tan; return true;
    case op::exp: fn = Vector_fn::exp; return true;
    case op::log: fn = Vector_fn::log; return true;
    case op::pow: fn = Vector_fn::pow; return true;
    case op::tanh: fn = Vector_fn::tanh; return true;
    case op::sinh: fn = Vector_fn::sinh; return true;
    case op::cosh: fn = Vector_fn::cosh; return true;
    case op::asin: fn = Vector_fn::asin; return true;
    case op::acos: fn = Vector_fn::acos; return true;
    case op::atan: fn = Vector_fn::atan; return true;
    case op::atan2: fn = Vector_fn::atan2; return true;
    default: return false;
    }
}

/// apply() for Lanes rows at once: one dispatch per call, then a fixed-count
/// loop over the lanes, or one padded call of the vector math library. a, b
/// and c must each point at Lanes values (unused ones are not read).
template <class T, int Lanes>
inline void apply_lanes(const Op& op, const T* a, const T* b, const T* c, T* out) {
    using detail::each_lane;
    Vector_fn fn;
    if (vector_fn_of(op.id, fn)) return vector_math(fn, a, b, out, Lanes);
    switch (op.id) {
    case op::constant:
    case op::integer: {
        const T v = op.id == op::constant ? static_cast<T>(op.real) : static_cast<T>(op.integer);
        for (int k = 0; k < Lanes; ++k) out[k] = v;
        return;
    }
    case op::logistic:
    case op::gauss: {
        T t[Lanes];
        for (int k = 0; k < Lanes; ++k) t[k] = op.id == op::logistic ? -a[k] : -(a[k] * a[k]);
        vector_math(Vector_fn::exp, t, nullptr, t, Lanes);
        for (int k = 0; k < Lanes; ++k) out[k] = op.id == op::logistic ? T(1) / (t[k] + T(1)) : t[k];
        return;
    }
    case op::negate: return each_lane<T, Lanes>(a, out, [](T x) { return -x; });
    case op::factorial: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::factorial(x); });
    case op::abs: return each_lane<T, Lanes>(a, out, [](T x) { return std::abs(x); });
    case op::step: return each_lane<T, Lanes>(a, out, [](T x) { return step(x); });
    case op::sgn: return each_lane<T, Lanes>(a, out, [](T x) { return sgn(x); });
    case op::floor: return each_lane<T, Lanes>(a, out, [](T x) { return std::floor(x); });
    case op::ceil: return each_lane<T, Lanes>(a, out, [](T x) { return std::ceil(x); });
    case op::round: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::round(x); });
    case op::not_: return each_lane<T, Lanes>(a, out, [](T x) { return logical_not(x); });
    case op::sqrt: return each_lane<T, Lanes>(a, out, [](T x) { return std::sqrt(x); });
    case op::require: return each_lane<T, Lanes>(a, out, [](T x) { return require(x); });
    case op::erf: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::erf(x); });
    case op::erfc: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::erfc(x); });
    case op::asinh: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::asinh(x); });
    case op::acosh: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::acosh(x); });
    case op::atanh: return each_lane<T, Lanes>(a, out, [](T x) { return kernel::atanh(x); });
    case op::add: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return x + y; });
    case op::subtract: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return x - y; });
    case op::multiply: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return x * y; });
    case op::divide: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return x / y; });
    case op::equation_equal: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return equal(x, y); });
    case op::min: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return kernel::min(x, y); });
    case op::max: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return kernel::max(x, y); });
    case op::mod: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return std::fmod(x, y); });
    case op::equal: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return equal(x, y); });
    case op::less: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return less(x, y); });
    case op::less_or_equal: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return less_or_equal(x, y); });
    case op::greater: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return greater(x, y); });
    case op::greater_or_equal: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return greater_or_equal(x, y); });
    case op::and_: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return logical_and(x, y); });
    case op::or_: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return logical_or(x, y); });
    case op::xor_: return each_lane<T, Lanes>(a, b, out, [](T x, T y) { return logical_xor(x, y); });
    case op::if_: return each_lane<T, Lanes>(a, b, c, out, [](T x, T y, T z) { return if_(x, y, z); });
    case op::between: return each_lane<T, Lanes>(a, b, c, out, [](T x, T y, T z) { return between(x, y, z); });
    case op::constrain: return each_lane<T, Lanes>(a, b, c, out, [](T x, T y, T z) { return constrain(x, y, z); });
    default:
        for (int k = 0; k < Lanes; ++k) out[k] = nan<T>();
        return;
    }
}

// ---- History windows ------------------------------------------------------
// value_at(k) is the argument at history offset h + k (k = 0 is the newest
// row); a read before the series start gives NaN, which then propagates.

/// alpha of the mma rule: an old value's weight decays to 0.001 over w steps.
template <class T>
inline T mma_alpha(std::int64_t w) {
    return static_cast<T>(1.0 - std::exp(std::log(0.001) / static_cast<double>(w)));
}

/// sma: plain mean of the w newest values; NaN for w = 0.
template <class T, class F>
inline T window_sma(std::int64_t w, F&& value_at) {
    if (w <= 0) return nan<T>();
    T sum = T(0);
    for (std::int64_t k = 0; k < w; ++k) sum += value_at(k);
    return sum / static_cast<T>(w);
}

/// wma: weight w - k on the value at offset k (the newest has weight w).
template <class T, class F>
inline T window_wma(std::int64_t w, F&& value_at) {
    if (w <= 0) return nan<T>();
    T sum = T(0), weights = T(0);
    for (std::int64_t k = 0; k < w; ++k) {
        const T weight = static_cast<T>(w - k);
        sum += weight * value_at(k);
        weights += weight;
    }
    return sum / weights;
}

/// mma of an expression: starts from the unscaled oldest value.
template <class T, class F>
inline T window_mma_expr(std::int64_t w, F&& value_at) {
    if (w <= 0) return nan<T>();
    const T alpha = mma_alpha<T>(w);
    T d = value_at(w - 1);
    for (std::int64_t k = w - 2; k >= 0; --k) d = alpha * value_at(k) + (T(1) - alpha) * d;
    return d;
}

/// mma of a raw variable read pointwise: the oldest value is scaled by alpha.
template <class T, class F>
inline T window_mma_raw(std::int64_t w, F&& value_at) {
    if (w <= 0) return nan<T>();
    const T alpha = mma_alpha<T>(w);
    T d = alpha * value_at(w - 1);
    for (std::int64_t k = w - 2; k >= 0; --k) d = (T(1) - alpha) * d + alpha * value_at(k);
    return d;
}

/// smm: the element at floor(count / 2) of the sorted window (the upper
/// median). A NaN in the window makes the result NaN, as for the other
/// windows; `scratch` is the caller's buffer so repeated calls do not allocate.
template <class T, class F>
inline T window_smm(std::int64_t w, F&& value_at, std::vector<T>& scratch) {
    if (w <= 0) return nan<T>();
    scratch.clear();
    for (std::int64_t k = 0; k < w; ++k) {
        const T v = value_at(k);
        if (is_nan(v)) return nan<T>();
        scratch.push_back(v);
    }
    auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    return *mid;
}

// ---- Whole-data statistics ------------------------------------------------
// Always double precision. The sorting statistics reorder `values` in place.
// A NaN among the values makes every statistic NaN (sorting NaN with < would
// be undefined behaviour, and a NaN mean already propagates the same way).

/// Compensated (Kahan) sum.
double kahan_sum(const double* values, std::size_t count);
/// Compensated sum divided by the count; a count below 2 divides by 1.
double stat_mean(const std::vector<double>& values);
/// Population standard deviation; a count below 2 divides by 1.
double stat_std(const std::vector<double>& values);
double stat_sum(const std::vector<double>& values);
/// Element floor(count / 2) after sorting; 0 for no values.
double stat_median(std::vector<double>& values);
/// Element floor(3 count / 4) minus element floor(count / 4); 0 for no values.
double stat_iqr(std::vector<double>& values);
/// Compensated mean of sorted elements floor(count / 4) .. floor(3 count / 4) - 1;
/// fewer than 2 elements divide by 1.
double stat_iqm(std::vector<double>& values);

}  // namespace math::kernel
