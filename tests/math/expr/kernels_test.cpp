/*
 * Tests the operator kernels of the expression evaluator through each of their entry points: the
 * scalar apply, the fixed-width apply_lanes, apply_block, apply_fold, the history windows, the
 * whole-data statistics and the vector math routines. A shared table of cases pins each operator's
 * rule, including its NaN, infinity, zero and domain edges. Later tests check that the entry
 * points agree with each other under every instruction set that select_vector_isa accepts. They
 * also check the kernels against Boost.Math and the standard library functions. Most comparisons
 * go through same(), so NaN matches NaN and a signed zero must match exactly.
 */
#include "math/expr/kernels.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <boost/math/special_functions/acosh.hpp>
#include <boost/math/special_functions/asinh.hpp>
#include <boost/math/special_functions/atanh.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace {

using namespace math;

// Serves as both an argument and an expected result; same() accepts any NaN for it, so its payload
// is never compared here.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Same value, both NaN, or the same zero (the sign of a zero is part of a
// rule such as round(-0.4) = -0).
template <class T>
::testing::AssertionResult same(T got, T want) {
    // A NaN expectation accepts any NaN result. Otherwise the values must compare equal and have
    // the same sign bit, so got = -0.0 against want = 0.0 passes == but still fails.
    if (std::isnan(want) ? std::isnan(got)
                         : (got == want && std::signbit(got) == std::signbit(want)))
        return ::testing::AssertionSuccess();
    // The message carries both values so that a failure inside a loop shows what differed; the
    // SCOPED_TRACE at the call site adds the operator and its arguments.
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// As same(), but non-zero values may differ by a few units in the last place,
// since float math functions round on their own.
::testing::AssertionResult close(float got, float want) {
    // NaN, zero and infinite expectations have no meaningful relative tolerance, so they fall back
    // to exact matching. For want = 1 the bound is 4 times float epsilon (about 1.19e-7), roughly
    // 4.8e-7.
    if (std::isnan(want) || want == 0 || std::isinf(want)) return same(got, want);
    if (std::abs(got - want) <= 4 * std::numeric_limits<float>::epsilon() * std::abs(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// One operator applied to up to three arguments with its expected result; arguments the operator
// does not read are filled with 0 or 1.
struct Case {
    op::OP_ID id;
    double a, b, c, want;
};

// One row per rule; the edge cases worth pinning down are listed with them.
const Case cases[] = {
    {op::add, 1, 2, 0, 3},
    {op::add, inf, -inf, 0, nan_},
    {op::subtract, 10, 1, 0, 9},
    {op::multiply, 3, -2, 0, -6},
    {op::divide, 1, 0, 0, inf},
    {op::divide, 0, 0, 0, nan_},
    {op::sin, 0, 0, 0, 0},
    {op::cos, 0, 0, 0, 1},
    {op::negate, 2, 0, 0, -2},
    {op::negate, nan_, 0, 0, nan_},
    {op::factorial, 3, 0, 0, 6},
    {op::factorial, 0, 0, 0, 1},
    {op::factorial, -1, 0, 0, nan_},
    {op::factorial, 200, 0, 0, nan_},
    {op::factorial, nan_, 0, 0, nan_},
    {op::pow, 2, 3, 0, 8},
    {op::pow, -8, 1.0 / 3, 0, nan_},
    {op::exp, 0, 0, 0, 1},
    {op::log, 0, 0, 0, -inf},
    {op::log, -1, 0, 0, nan_},
    {op::abs, -3, 0, 0, 3},
    {op::abs, nan_, 0, 0, nan_},
    {op::if_, 1, 2, 3, 2},
    {op::if_, 0, 2, 3, 3},
    {op::if_, nan_, 1, 2, 2},
    {op::if_, 1, nan_, 2, nan_},
    {op::equation_equal, 2, 2, 0, 1},
    {op::equation_equal, nan_, 2, 0, nan_},
    {op::custom0_, 1, 1, 1, nan_},
    {op::custom3_, 1, 1, 1, nan_},
    {op::logistic, 0, 0, 0, 0.5},
    {op::logistic, -inf, 0, 0, 0},
    {op::step, 0, 0, 0, 0},
    {op::step, 0.1, 0, 0, 1},
    {op::step, nan_, 0, 0, nan_},
    {op::sgn, -0.0, 0, 0, 0},
    {op::sgn, -3, 0, 0, -1},
    {op::sgn, inf, 0, 0, 1},
    {op::sgn, nan_, 0, 0, nan_},
    {op::gauss, 0, 0, 0, 1},
    {op::gauss, 2, 0, 0, std::exp(-4.0)},
    {op::min, 1, 2, 0, 1},
    {op::min, 1, nan_, 0, nan_},
    {op::min, -inf, 2, 0, -inf},
    {op::max, 1, 2, 0, 2},
    {op::max, nan_, 2, 0, nan_},
    {op::mod, 7, 3, 0, 1},
    {op::mod, -7, 3, 0, -1},
    {op::mod, 1, 0, 0, nan_},
    {op::floor, -0.5, 0, 0, -1},
    {op::ceil, -0.5, 0, 0, -0.0},
    {op::round, -2.5, 0, 0, -3},
    {op::round, 2.5, 0, 0, 3},
    {op::round, -0.4, 0, 0, -0.0},
    {op::round, 0.4, 0, 0, 0},
    {op::round, nan_, 0, 0, nan_},
    {op::tan, 0, 0, 0, 0},
    {op::equal, inf, inf, 0, 1},
    {op::equal, 1, 2, 0, 0},
    {op::equal, nan_, nan_, 0, nan_},
    {op::less, nan_, 1, 0, nan_},
    {op::less, -inf, 1, 0, 1},
    {op::less, 1, 1, 0, 0},
    {op::less_or_equal, 1, 1, 0, 1},
    {op::less_or_equal, 1, nan_, 0, nan_},
    {op::greater, 2, 1, 0, 1},
    {op::greater, 1, 1, 0, 0},
    {op::greater_or_equal, 1, 1, 0, 1},
    {op::greater_or_equal, nan_, 1, 0, nan_},
    {op::and_, 1, 0.5, 0, 1},
    {op::and_, 1, 0, 0, 0},
    {op::and_, 0, nan_, 0, nan_},
    {op::or_, 0, 0.5, 0, 1},
    {op::or_, -1, 0, 0, 0},
    {op::or_, 1, nan_, 0, nan_},
    {op::xor_, 1, 0, 0, 1},
    {op::xor_, 1, 1, 0, 0},
    {op::xor_, nan_, 1, 0, nan_},
    {op::not_, 0, 0, 0, 1},
    {op::not_, 2, 0, 0, 0},
    {op::not_, nan_, 0, 0, nan_},
    {op::tanh, 0, 0, 0, 0},
    {op::sqrt, 4, 0, 0, 2},
    {op::sqrt, -1, 0, 0, nan_},
    {op::asin, 1, 0, 0, std::asin(1.0)},
    {op::asin, 2, 0, 0, nan_},
    {op::acos, 1, 0, 0, 0},
    {op::atan, inf, 0, 0, std::atan(inf)},
    {op::atan2, 1, -1, 0, std::atan2(1.0, -1.0)},
    {op::require, 0, 0, 0, nan_},
    {op::require, 0.1, 0, 0, 0},
    {op::require, nan_, 0, 0, nan_},
    {op::between, 3, 3, 3, 1},
    {op::between, 4, 3, 3, 0},
    {op::between, 3, nan_, 3, nan_},
    {op::constrain, 5, 0, 3, 3},
    {op::constrain, -1, 0, 3, 0},
    {op::constrain, 2, 4, 3, 4},
    {op::constrain, 2, 0, nan_, nan_},
    {op::erf, 0, 0, 0, 0},
    {op::erf, inf, 0, 0, 1},
    {op::erf, nan_, 0, 0, nan_},
    {op::erfc, 0, 0, 0, 1},
    {op::erfc, -inf, 0, 0, 2},
    {op::sinh, 0, 0, 0, 0},
    {op::cosh, 0, 0, 0, 1},
    {op::asinh, 0, 0, 0, 0},
    {op::asinh, inf, 0, 0, nan_},
    {op::acosh, 1, 0, 0, 0},
    {op::acosh, 0.5, 0, 0, nan_},
    {op::atanh, 0, 0, 0, 0},
    {op::atanh, 1, 0, 0, nan_},
    {op::atanh, -2, 0, 0, nan_},
    // Operators the evaluators handle themselves are NaN here.
    {op::variable, 1, 1, 1, nan_},
    {op::delay_raw, 1, 1, 1, nan_},
    {op::f_, 1, 1, 1, nan_},
    {op::mean, 1, 1, 1, nan_},
    {static_cast<op::OP_ID>(83), 1, 1, 1, nan_},
    {static_cast<op::OP_ID>(-1), 1, 1, 1, nan_},
};

// Each row is run through the scalar double apply and through a two-lane apply_lanes with both
// lanes fed the same arguments.
TEST(Kernels, EachRuleInDoubleAndInEveryLaneWidth) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << op::op_name(c.id) << "(" << c.a << ", " << c.b << ", " << c.c << ")");
        const Op o(c.id);
        EXPECT_TRUE(same(kernel::apply<double>(o, c.a, c.b, c.c), c.want));

        // Both lanes get identical inputs, so checking the second lane also shows that the lane
        // loop reaches past the first element.
        const double a2[2] = {c.a, c.a}, b2[2] = {c.b, c.b}, c2[2] = {c.c, c.c};
        double out2[2];
        kernel::apply_lanes<double, 2>(o, a2, b2, c2, out2);
        EXPECT_TRUE(same(out2[1], c.want));
    }
}

// The quad evaluator computes in float; every row above is also exact (or
// correctly rounded) in single precision.
TEST(Kernels, SinglePrecisionLanesAgreeWithDouble) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << op::op_name(c.id) << "(" << c.a << ", " << c.b << ", " << c.c << ")");
        const Op o(c.id);
        // Row values are narrowed to float here, so the float evaluator sees exactly the arguments
        // that the float scalar path sees.
        const float fa = static_cast<float>(c.a), fb = static_cast<float>(c.b), fc = static_cast<float>(c.c);
        const float a4[4] = {fa, fa, fa, fa}, b4[4] = {fb, fb, fb, fb}, c4[4] = {fc, fc, fc, fc};
        float out4[4];
        kernel::apply_lanes<float, 4>(o, a4, b4, c4, out4);
        // The float scalar result is the reference for the lanes, which must match it exactly.
        // That result is then held to the double rule only within close(), because float math
        // rounds on its own.
        const float want = kernel::apply<float>(o, fa, fb, fc);
        for (float v : out4) EXPECT_TRUE(same(v, want));
        EXPECT_TRUE(close(want, static_cast<float>(c.want))) << "double rule gives " << c.want;
    }
}

// Both entry points must hold the same rule for every operator.
TEST(Kernels, LanesAndScalarAgreeOnEveryIdAndArgumentMix) {
    // The grid mixes signed zeros, infinities, NaN and ordinary values, so each operator meets
    // every special case in each argument position: 11 cubed, or 1331, triples per id.
    const double grid[] = {-2.5, -1, -0.0, 0, 0.5, 1, 3, 40, inf, -inf, nan_};
    // The loop runs from -1 through op_count inclusive, so it also covers ids outside the named
    // operators, which must still agree between the two entry points.
    for (int id = -1; id <= op::op_count; ++id) {
        const Op o(static_cast<op::OP_ID>(id));
        for (double a : grid)
            for (double b : grid)
                for (double c : grid) {
                    // The arguments are rotated across the lanes: lanes 0 and 3 get (a, b, c),
                    // lane 1 gets (b, c, a) and lane 2 gets (c, a, b). One call therefore carries
                    // different argument orders side by side.
                    const double a4[4] = {a, b, c, a}, b4[4] = {b, c, a, b}, c4[4] = {c, a, b, c};
                    double out[4];
                    kernel::apply_lanes<double, 4>(o, a4, b4, c4, out);
                    for (int k = 0; k < 4; ++k)
                        ASSERT_TRUE(same(out[k], kernel::apply<double>(o, a4[k], b4[k], c4[k])))
                            << op::op_name(id) << " lane " << k << " (" << a4[k] << ", " << b4[k] << ", " << c4[k] << ")";
                }
    }
}

// Leaf operators take their value from the Op itself. The argument arrays hold only NaN to show
// that they are not read.
TEST(Kernels, LeavesGiveTheirStoredValues) {
    const double unused[1] = {nan_};
    double out[1];
    kernel::apply_lanes<double, 1>(Op::make_constant(-2.5), unused, unused, unused, out);
    EXPECT_EQ(out[0], -2.5);
    kernel::apply_lanes<double, 1>(Op::make_integer(-7), unused, unused, unused, out);
    EXPECT_EQ(out[0], -7.0);
    EXPECT_TRUE(std::isnan(kernel::apply<double>(Op::make_constant(nan_), 0, 0, 0)));
    // A double constant of 1e300 exceeds the largest float, about 3.4e38, so the float evaluator
    // yields infinity rather than NaN.
    EXPECT_TRUE(std::isinf(kernel::apply<float>(Op::make_constant(1e300), 0, 0, 0)));
}

// Overflow is judged against the evaluator's own type.
TEST(Kernels, SpecialFunctionOverflowFollowsTheValueType) {
    // 34! is about 2.95e38 and fits a float, while 35! is about 1.03e40 and does not. Overflow
    // gives NaN, not infinity, and in double the same edge falls between 170! (about 7.3e306) and
    // 171!.
    EXPECT_TRUE(std::isfinite(kernel::factorial(34.0f)));
    EXPECT_TRUE(std::isnan(kernel::factorial(35.0f)));
    EXPECT_TRUE(std::isfinite(kernel::factorial(35.0)));
    EXPECT_TRUE(std::isfinite(kernel::factorial(170.0)));
    EXPECT_TRUE(std::isnan(kernel::factorial(171.0)));
    EXPECT_TRUE(std::isnan(kernel::factorial(-2.0f)));
    // factorial(x) is Gamma(x + 1), so a half-integer argument such as 0.5 gives Gamma(1.5).
    EXPECT_FLOAT_EQ(kernel::factorial(0.5f), static_cast<float>(std::tgamma(1.5)));
}

// Far below zero tgamma goes through Gamma(-a), computed in long double as
// Boost's default precision does: once that overflows, the result is NaN (an
// overflow error), not the 0 the quotient would round to.
TEST(Kernels, FactorialFarBelowZeroOverflowsThroughTheReflection) {
    // Each argument states whether factorial must be finite. The float call is expected to match
    // the double one, because the reflection is not computed in float.
    const struct {
        double a;
        bool finite;
    } cases[] = {
        {-20.5, true}, {-171.5, true}, {-173.5, true}, {-1756.5, true},  // Gamma(1755.5) fits a long double
        {-1800.5, false}, {-1e10 - 0.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(std::isfinite(kernel::factorial(c.a)), c.finite);
        EXPECT_EQ(std::isfinite(kernel::factorial(static_cast<float>(c.a))), c.finite);
    }
}

// The special functions are Boost.Math's with its default policy, whose
// errors (domain, pole, overflow) are caught and become NaN.
double boost_reference(op::OP_ID id, double a) {
    try {
        double r;
        switch (id) {
        case op::factorial: r = boost::math::tgamma(a + 1); break;
        case op::erf: r = boost::math::erf(a); break;
        case op::erfc: r = boost::math::erfc(a); break;
        case op::asinh: r = boost::math::asinh(a); break;
        case op::acosh: r = boost::math::acosh(a); break;
        case op::atanh: r = boost::math::atanh(a); break;
        default: return nan_;
        }
        // Infinite results become NaN, matching the kernels. For example asinh(inf) is inf in
        // Boost but NaN in the case table. A NaN argument passes its NaN result through unchanged.
        return std::isfinite(r) || std::isnan(a) ? r : nan_;
    } catch (const std::exception&) {
        return nan_;
    }
}

TEST(Kernels, SpecialFunctionsGiveBoostsDefaultResults) {
    // The fixed values sit on the known edges: ±1 for atanh and acosh, the factorial overflow near
    // 170 to 171, poles at negative integers, the extremes, and NaN.
    std::vector<double> values = {0, -0.0, 1, -1, 0.5, -0.5, 2, 3, -2.5, 20, -20.5, 100.25, 170.5, 171.7, -171.5,
                                  -185.5, 1e-300, -1e-300, 1e300, -1e300, 0.999999, -0.999999, 1.0000001, inf, -inf,
                                  nan_};
    // The fixed seed makes the random arguments the same on every run, so a failure can be
    // reproduced.
    std::mt19937 gen(31);
    std::uniform_real_distribution<double> wide(-200, 200), narrow(-1.5, 1.5);
    // Odd indices draw from the wide range, which reaches factorial overflow and negative poles.
    // Even indices draw from the narrow range, which crowds the ±1 domain edges.
    for (int i = 0; i < 2000; ++i) values.push_back(i % 2 ? wide(gen) : narrow(gen));
    for (op::OP_ID id : {op::factorial, op::erf, op::erfc, op::asinh, op::acosh, op::atanh}) {
        for (double a : values) {
            SCOPED_TRACE(testing::Message() << op::op_name(id) << "(" << a << ")");
            // ASSERT stops at the first mismatch, so one broken rule does not flood the log with
            // thousands of failures.
            ASSERT_TRUE(same(kernel::apply<double>(Op(id), a, 0, 0), boost_reference(id, a)));
        }
    }
}

// A NaN argument must come back with its payload bits intact, not merely as some NaN. That is why
// this test compares bit patterns rather than using same().
TEST(Kernels, ErfPassesANanArgumentThroughUnchanged) {
    const double payload = std::nan("42");
    for (double got : {kernel::erf(payload), kernel::erfc(payload)}) {
        std::uint64_t want_bits, got_bits;
        std::memcpy(&want_bits, &payload, sizeof payload);
        std::memcpy(&got_bits, &got, sizeof got);
        EXPECT_EQ(got_bits, want_bits);
    }
}

// apply_fold applies the binary rule left to right. Subtract gives (10 - 1) - 2 = 7, divide gives
// (8 / 2) / 2 = 2, and pow gives (2^3)^2 = 64, not 2^(3^2) = 512.
TEST(Kernels, FoldsExtraArgumentsLeftToRight) {
    const struct {
        op::OP_ID id;
        std::vector<double> args;
        double want;
    } folds[] = {
        {op::add, {1, 2, 3, 4}, 10},
        {op::subtract, {10, 1, 2}, 7},
        {op::divide, {8, 2, 2}, 2},
        {op::pow, {2, 3, 2}, 64},
        {op::add, {1}, nan_},  // fewer than min_args
        {op::if_, {1, 2}, nan_},
        {op::max, {1, 5, 3}, 5},  // beyond max_args still folds
        {op::sin, {0}, 0},
        {op::constant, {}, 0},
    };
    for (const auto& f : folds) {
        SCOPED_TRACE(op::op_name(f.id));
        EXPECT_TRUE(same(kernel::apply_fold<double>(Op(f.id), f.args.data(), f.args.size()), f.want));
    }
}

TEST(Kernels, HistoryWindows) {
    // values[k] is the argument k rows back; k = 0 is the current row.
    const std::vector<double> values = {4, 3, 2, 1};
    // Any row past the four stored values reads as NaN. A window that reaches before the first row
    // therefore sees NaN and must give NaN.
    auto at = [&](std::int64_t k) { return k < static_cast<std::int64_t>(values.size()) ? values[k] : nan_; };
    // The smoothing weight for n = 2 is 1 - 0.001^(1/2), about 0.968. With n = 1 the same formula
    // gives the 0.999 used in the raw rows below.
    const double alpha2 = 1 - std::exp(std::log(0.001) / 2);
    // The scratch vector is shared by every smm call in the table, so each call must work
    // correctly on whatever contents the previous call left.
    std::vector<double> scratch;

    const struct {
        const char* what;
        double got, want;
    } windows[] = {
        {"sma 0", kernel::window_sma<double>(0, at), nan_},
        {"sma 3", kernel::window_sma<double>(3, at), 3},
        {"sma past the start", kernel::window_sma<double>(5, at), nan_},
        {"wma 0", kernel::window_wma<double>(0, at), nan_},
        {"wma 3", kernel::window_wma<double>(3, at), (3 * 4 + 2 * 3 + 1 * 2) / 6.0},
        {"mma expr 0", kernel::window_mma_expr<double>(0, at), nan_},
        {"mma expr 1", kernel::window_mma_expr<double>(1, at), 4},
        {"mma expr 2", kernel::window_mma_expr<double>(2, at), alpha2 * 4 + (1 - alpha2) * 3},
        {"mma raw 0", kernel::window_mma_raw<double>(0, at), nan_},
        {"mma raw 1", kernel::window_mma_raw<double>(1, at), 0.999 * 4},
        {"mma raw 2", kernel::window_mma_raw<double>(2, at), (1 - alpha2) * alpha2 * 3 + alpha2 * 4},
        {"smm 0", kernel::window_smm<double>(0, at, scratch), nan_},
        {"smm 4", kernel::window_smm<double>(4, at, scratch), 3},
        {"smm 3", kernel::window_smm<double>(3, at, scratch), 3},
        {"smm past the start", kernel::window_smm<double>(5, at, scratch), nan_},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.what);
        // NaN expectations are checked with isnan. Other expectations get a 1e-12 tolerance,
        // because the smoothing weights go through exp and log.
        if (std::isnan(w.want))
            EXPECT_TRUE(std::isnan(w.got)) << w.got;
        else
            EXPECT_NEAR(w.got, w.want, 1e-12);
    }
}

// The rows pin the rules on small data. A median of {4, 1, 3, 2} sorts to 1, 2, 3, 4 and takes the
// upper middle value, 3. The quartiles of 1 through 8 sit at sorted indices 2 and 6, giving 7 - 3
// = 4. The population deviation of the std row has mean 5 and squared deviations summing to 32, so
// sqrt(32 / 8) = 2.
TEST(Kernels, WholeDataStatistics) {
    using V = std::vector<double>;
    const struct {
        const char* what;
        // The statistics take the vector by non-const reference. Mean, sum and std are wrapped in
        // capture-free lambdas so that they fit this function-pointer field.
        double (*stat)(V&);
        V values;
        double want;
    } stats[] = {
        {"median of nothing", kernel::stat_median, {}, 0},
        {"median odd", kernel::stat_median, {5, 1, 3}, 3},
        {"median even takes the upper", kernel::stat_median, {4, 1, 3, 2}, 3},
        {"median with NaN", kernel::stat_median, {1, nan_, 3}, nan_},
        {"iqr of nothing", kernel::stat_iqr, {}, 0},
        {"iqr", kernel::stat_iqr, {8, 1, 2, 3, 4, 5, 6, 7}, 7 - 3},
        {"iqr with NaN", kernel::stat_iqr, {nan_, 1, 2, 3}, nan_},
        {"iqm", kernel::stat_iqm, {8, 1, 2, 3, 4, 5, 6, 7}, (3 + 4 + 5 + 6) / 4.0},
        {"iqm of one", kernel::stat_iqm, {7}, 0},  // floor(1/4) .. floor(3/4): empty range
        {"iqm of nothing", kernel::stat_iqm, {}, 0},
        {"mean of one", [](V& v) { return kernel::stat_mean(v); }, {2.5}, 2.5},
        {"mean of nothing", [](V& v) { return kernel::stat_mean(v); }, {}, 0},
        {"mean", [](V& v) { return kernel::stat_mean(v); }, {1, 2, 3, 6}, 3},
        {"sum", [](V& v) { return kernel::stat_sum(v); }, {1, 2, 3, 6}, 12},
        {"std is the population deviation", [](V& v) { return kernel::stat_std(v); }, {2, 4, 4, 4, 5, 5, 7, 9}, 2},
        {"std of one", [](V& v) { return kernel::stat_std(v); }, {3}, 0},
    };
    // Each row is copied by value because the table is const and stat needs a mutable vector; the
    // statistic may reorder the copy without touching the table.
    for (auto s : stats) {
        SCOPED_TRACE(s.what);
        EXPECT_TRUE(same(s.stat(s.values), s.want));
    }
}

// The spacing of doubles near 1e16 is 2. A plain running sum would round each added 1.0 away and
// end at 0, so getting 1000 shows that the small terms are compensated.
TEST(Kernels, CompensatedSumKeepsSmallTerms) {
    std::vector<double> v = {1e16};
    for (int i = 0; i < 1000; ++i) v.push_back(1.0);
    v.push_back(-1e16);
    EXPECT_EQ(kernel::stat_sum(v), 1000.0);
}

}  // namespace

namespace {

/// Runs f under every instruction set the processor has, then restores the
/// one in use.
template <class F>
void in_every_instruction_set(F f) {
    // The current selection is saved first and restored after the loop, so later tests run under
    // the same instruction set as before.
    const kernel::Vector_isa in_use = kernel::vector_isa();
    for (kernel::Vector_isa isa : {kernel::Vector_isa::standard, kernel::Vector_isa::baseline, kernel::Vector_isa::avx2,
                                    kernel::Vector_isa::avx512}) {
        // Sets the processor cannot run are rejected by select_vector_isa and skipped. An ASSERT
        // failure inside f returns only from the function that failed, so the restore below still
        // runs.
        if (!kernel::select_vector_isa(isa)) continue;
        SCOPED_TRACE(kernel::vector_isa_name(isa));
        f();
    }
    kernel::select_vector_isa(in_use);
}

/// Arguments that reach every branch of the rules: special values and a
/// spread of ordinary ones, so that each block mixes them.
template <class T>
std::vector<T> mixed_arguments(unsigned seed, std::size_t n) {
    // Besides NaN, infinities and signed zeros, the list holds values that change class in float.
    // 4e38 and ±1e300 overflow to infinity, -1e-40 becomes subnormal, and 1e-310 is already
    // subnormal in double.
    const double special[] = {nan_, inf, -inf, 0.0, -0.0, 1, -1, 0.5, -0.5, 2.5, -2.5, 3, 1e300, -1e300,
                              1e-310, 4e38, -1e-40, 170.5, 0.9999, 1e10};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> usual(-6, 6);
    std::vector<T> v(n);
    // About one draw in three picks a special value; the rest are uniform in [-6, 6]. The
    // condition is evaluated before the second gen() call that picks the index.
    for (T& x : v) x = static_cast<T>(gen() % 3 == 0 ? special[gen() % (sizeof special / sizeof special[0])] : usual(gen));
    return v;
}

template <class T>
void check_block_kernels() {
    // The length is four times block_quantum, so each operator is applied across several quanta.
    constexpr std::size_t n = 4 * kernel::block_quantum;
    const std::vector<T> a = mixed_arguments<T>(1, n), b = mixed_arguments<T>(2, n), c = mixed_arguments<T>(3, n);
    std::vector<T> out(n);
    // The ids run from -2 through op_count, so ids outside the named operators are also held to
    // the scalar rule.
    for (int id = -2; id <= op::op_count; ++id) {
        Op o(static_cast<op::OP_ID>(id));
        // The leaf fields are set to non-default values, so constant and integer leaves must
        // reproduce 2.75 and -3 in every row.
        o.real = 2.75;
        o.integer = -3;
        kernel::apply_block(o, a.data(), b.data(), c.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(same(out[i], kernel::apply<T>(o, a[i], b[i], c[i])))
                << op::op_name(id) << " (" << a[i] << ", " << b[i] << ", " << c[i] << ")";
    }
}

}  // namespace

// A block gives every row what the rule gives it alone (a single value goes
// through the vector math library padded to its width), in every
// instruction set.
TEST(Kernels, BlockKernelsGiveEachRowTheScalarRule) {
    in_every_instruction_set([] {
        check_block_kernels<double>();
        check_block_kernels<float>();
    });
}

namespace {

/// Distance in units in the last place between two finite values of one sign
/// region (values of opposite signs count through zero).
template <class T>
double ulps(T a, T b) {
    // Equal values, including -0.0 against +0.0, are zero apart. This early return also means the
    // two zeros need no special case below.
    if (a == b) return 0;
    using I = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
    // The integer view of the bits is remapped so that it grows with the floating value. Negative
    // values, whose sign bit makes i negative, map to min - i, so -0.0 maps to 0 and more negative
    // values map lower.
    auto ordered = [](T x) {
        I i;
        std::memcpy(&i, &x, sizeof x);
        return i < 0 ? std::numeric_limits<I>::min() - i : i;
    };
    const I x = ordered(a), y = ordered(b);
    // The difference is taken in unsigned arithmetic, so a gap spanning the whole range cannot
    // overflow a signed integer. Neighbouring floats such as 1.0f and the next float above it are
    // 1 apart.
    return x > y ? double(std::uint64_t(x) - std::uint64_t(y)) : double(std::uint64_t(y) - std::uint64_t(x));
}

// One vector routine with its draw range and its standard-library references in double and float.
// Unary references ignore the second argument.
struct Fn_case {
    kernel::Vector_fn fn;
    const char* name;
    double lo, hi;  // where the ordinary arguments are drawn
    double (*reference)(double, double);
    float (*reference_f)(float, float);
};

// The ranges reach past the finite results on purpose. exp(720) and sinh(720) exceed the largest
// double (exp overflows near 709.8), exp(-750) underflows to 0, and asin and acos at ±1.1 leave
// their domain.
const Fn_case fn_cases[] = {
    {kernel::Vector_fn::sin, "sin", -1e4, 1e4, [](double x, double) { return std::sin(x); }, [](float x, float) { return std::sin(x); }},
    {kernel::Vector_fn::cos, "cos", -1e4, 1e4, [](double x, double) { return std::cos(x); }, [](float x, float) { return std::cos(x); }},
    {kernel::Vector_fn::tan, "tan", -1e3, 1e3, [](double x, double) { return std::tan(x); }, [](float x, float) { return std::tan(x); }},
    {kernel::Vector_fn::exp, "exp", -750, 720, [](double x, double) { return std::exp(x); }, [](float x, float) { return std::exp(x); }},
    {kernel::Vector_fn::log, "log", 0, 1e6, [](double x, double) { return std::log(x); }, [](float x, float) { return std::log(x); }},
    {kernel::Vector_fn::pow, "pow", -8, 8, [](double x, double y) { return std::pow(x, y); }, [](float x, float y) { return std::pow(x, y); }},
    {kernel::Vector_fn::tanh, "tanh", -30, 30, [](double x, double) { return std::tanh(x); }, [](float x, float) { return std::tanh(x); }},
    {kernel::Vector_fn::sinh, "sinh", -720, 720, [](double x, double) { return std::sinh(x); }, [](float x, float) { return std::sinh(x); }},
    {kernel::Vector_fn::cosh, "cosh", -720, 720, [](double x, double) { return std::cosh(x); }, [](float x, float) { return std::cosh(x); }},
    {kernel::Vector_fn::asin, "asin", -1.1, 1.1, [](double x, double) { return std::asin(x); }, [](float x, float) { return std::asin(x); }},
    {kernel::Vector_fn::acos, "acos", -1.1, 1.1, [](double x, double) { return std::acos(x); }, [](float x, float) { return std::acos(x); }},
    {kernel::Vector_fn::atan, "atan", -1e3, 1e3, [](double x, double) { return std::atan(x); }, [](float x, float) { return std::atan(x); }},
    {kernel::Vector_fn::atan2, "atan2", -10, 10, [](double x, double y) { return std::atan2(x, y); }, [](float x, float y) { return std::atan2(x, y); }},
};

template <class T>
void check_vector_math(const Fn_case& c) {
    // The fixed seed makes every run draw the same arguments, so the worst case reported below is
    // reproducible.
    std::mt19937 gen(19);
    std::uniform_real_distribution<double> draw(c.lo, c.hi);
    const double special[] = {nan_, inf, -inf, 0.0, -0.0, 1, -1, 0.5, 2, -3, 1e-300, 1e300, -1e300};
    constexpr std::size_t n = 4096;
    std::vector<T> a(n), b(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool odd = gen() % 10 == 0;
        a[i] = static_cast<T>(odd ? special[gen() % (sizeof special / sizeof special[0])] : draw(gen));
        b[i] = static_cast<T>(gen() % 10 == 0 ? special[gen() % (sizeof special / sizeof special[0])] : draw(gen));
        // A negative base with a non-integer exponent makes std::pow return NaN. Rounding a third
        // of the exponents lets negative bases produce finite results that can be compared by
        // ulps.
        if (c.fn == kernel::Vector_fn::pow && gen() % 3 == 0) b[i] = std::round(b[i]);  // negative bases too
    }
    kernel::vector_math(c.fn, a.data(), b.data(), out.data(), n);
    double worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        T want;
        if constexpr (std::is_same_v<T, double>) want = c.reference(a[i], b[i]);
        else want = c.reference_f(a[i], b[i]);
        SCOPED_TRACE(testing::Message() << c.name << "(" << a[i] << ", " << b[i] << ") = " << out[i] << ", standard "
                                        << want);
        // NaN and infinity must agree exactly. Infinite and zero results are then compared with
        // ==, under which -0 and +0 count as equal, because ulps needs finite non-zero values.
        ASSERT_EQ(std::isnan(out[i]), std::isnan(want));
        if (std::isnan(want)) continue;
        ASSERT_EQ(std::isinf(out[i]), std::isinf(want));
        if (std::isinf(want) || want == 0) {
            ASSERT_EQ(out[i], want);
            continue;
        }
        // Only the largest distance and where it occurred are kept, so a failure reports the
        // single worst argument instead of every lane over the limit.
        if (ulps(out[i], want) > worst) {
            worst = ulps(out[i], want);
            worst_at = i;
        }
    }
    // The float variant is marked with an f suffix, so the message tells which precision exceeded
    // 4 ulp.
    EXPECT_LE(worst, 4) << c.name << (sizeof(T) == 4 ? "f" : "") << "(" << a[worst_at] << ", " << b[worst_at]
                        << ") = " << out[worst_at];
}

}  // namespace

// The vector routines stand in for the standard functions: the same special
// values, and within 4 ulp elsewhere.
TEST(Kernels, VectorMathStaysWithinFourUlpOfTheStandardFunctions) {
    in_every_instruction_set([] {
        for (const Fn_case& c : fn_cases) {
            check_vector_math<double>(c);
            check_vector_math<float>(c);
        }
    });
}

// Every vector width of the library would round some values differently, so
// one width serves every call: a value computed alone, in a group or in a
// block is the same.
TEST(Kernels, OneValueAloneInAGroupOrInABlockIsTheSame) {
    in_every_instruction_set([] {
        // A single quantum of mixed arguments is enough here; the same array feeds all three
        // argument slots.
        const std::vector<double> a = mixed_arguments<double>(5, kernel::block_quantum);
        std::vector<double> block(a.size());
        for (int id : {op::sin, op::cos, op::exp, op::log, op::tan, op::logistic, op::gauss}) {
            kernel::apply_block(Op(static_cast<op::OP_ID>(id)), a.data(), a.data(), a.data(), block.data(), a.size());
            // The loop walks the block in pairs. If the length were odd, the last element would
            // have no partner and would be skipped.
            for (std::size_t i = 0; i + 2 <= a.size(); i += 2) {
                double pair[2];
                kernel::apply_lanes<double, 2>(Op(static_cast<op::OP_ID>(id)), &a[i], &a[i], &a[i], pair);
                EXPECT_TRUE(same(pair[0], block[i]));
                EXPECT_TRUE(same(pair[1], block[i + 1]));
                // The scalar apply of the first element of each pair must match the block as well,
                // so a value gets the same rounding whether computed alone, in two lanes or in a
                // block.
                EXPECT_TRUE(same(kernel::apply<double>(Op(static_cast<op::OP_ID>(id)), a[i], 0, 0), block[i]));
            }
        }
    });
}
