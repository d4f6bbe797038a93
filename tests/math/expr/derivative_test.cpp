/*
 * Tests `derivative(e, data, series, row, ctx, v)`, the slope of an expression by variable `v` at
 * one data row. A table of hand-worked cases covers each rule, including edge values (zero,
 * infinity, NaN), branch choices of piecewise operators, flat operators, operators with no slope,
 * unknown ids and nodes short of arguments. Further tests check that the series and row arguments
 * pick the values, and that a tree as deep as `Expression::max_archive_depth` works. Random
 * formulas from `Smooth_formulas` are then compared against central finite differences built from
 * `evaluate_tree` on five nearby rows. Each test builds its data with `points`, where every row is
 * one (x, y) point.
 */
#include "math/expr/derivative.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/printer.hpp"

namespace {

using namespace math;

// NaN never compares equal, so expected NaN slopes are checked with `std::isnan` in
// `expect_close_or_both_nan` rather than by value.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double pi = 3.14159265358979323846;

// Variable 0 is x and variable 1 is y, matching the order of `variable_names` in `xy_context`; the
// `v` argument of `derivative` picks among them by the same index.
Expression x() { return make_variable(0); }
Expression y() { return make_variable(1); }
// Both constants and integers are leaves whose slope the table expects to be 0 by either variable.
Expression c(double v) { return make_constant(v); }
Expression n(std::int32_t v) { return make_integer(v); }
// With no arguments this builds nullary nodes such as N(), and also nodes short of arguments such
// as sin().
Expression node(op::OP_ID id, std::vector<Expression> args = {}) { return Expression(Op(id), std::move(args)); }
// The cast lets any int through, so ids outside the catalogue (83, -1) reach the no-derivative
// case, where the table expects NaN.
Expression unknown_id(int id) { return Expression(Op(static_cast<op::OP_ID>(id))); }
// `integer` carries the delay or window length and `misc_index` the raw variable a raw history op
// reads; e.g. `delay_raw` with misc 0 has slope 1 by x and 0 by y.
Expression history(op::OP_ID id, std::vector<Expression> args, std::int32_t integer, std::int32_t misc = 0) {
    Op o(id);
    o.integer = integer;
    o.misc_index = misc;
    return Expression(o, std::move(args));
}

/// Inputs x and y, each its own raw variable, history up to 5 rows.
Context xy_context() {
    Context ctx;
    ctx.variable_names = {"x", "y"};
    ctx.num_inputs = 2;
    ctx.allowed_raw_vars = {0, 1};
    ctx.set_history(5, 2);
    return ctx;
}

/// One series whose rows hold the given (x, y) points; the hash keeps the
/// process-wide statistics caches apart from other tests.
Data_set points(const std::vector<std::pair<double, double>>& xy) {
    Data_set d;
    d.series.resize(1);
    // Two columns (x, y) by one row per point; column 0 is read as variable 0 and column 1 as
    // variable 1.
    d.series[0].x.resize(2, static_cast<int>(xy.size()));
    for (std::size_t r = 0; r < xy.size(); ++r) {
        d.series[0].x.cols[0][static_cast<int>(r)] = xy[r].first;
        d.series[0].x.cols[1][static_cast<int>(r)] = xy[r].second;
    }
    d.hash = "derivative-test";
    return d;
}

// Infinities and zero are compared exactly, because the relative tolerance 1e-12 * |want| would be
// infinite or zero there and so would not test anything.
void expect_close_or_both_nan(double got, double want) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else if (std::isinf(want) || want == 0.0) {
        EXPECT_EQ(got, want);
    } else {
        // A relative tolerance lets slopes of very different sizes, such as 0.125 and 45.5625,
        // share one check.
        EXPECT_NEAR(got, want, 1e-12 * std::abs(want));
    }
}

// Each case evaluates the slope at a single row holding (x, y), by variable `v`, and compares it
// with a value worked by hand.
TEST(Derivative, EveryRuleAtChosenPoints) {
    // Used by the pow cases: d/dx 2^x at 1 is 2^1 * ln2 = 2 ln2, and d/dx x^x at 2 is x^x(ln x +
    // 1) = 4 ln2 + 4.
    const double ln2 = 0.6931471805599453;
    const struct {
        // Label passed to SCOPED_TRACE, so a failure names its case.
        const char* what;
        Expression e;
        // The point stored in the one data row; cases that never read y give 0.
        double x, y;
        // 0 differentiates by x, 1 by y.
        int v;
        // Surplus arguments fold from the left: divide(x, 2, 4) is x/8, so 0.125; divide(6, x, x)
        // is 6/x^2, so -12/x^3 = -12 at 1; pow(x, 2, 3) is x^6, so 6 * 1.5^5 = 45.5625 at 1.5.
        double want;
    } cases[] = {
        // Leaves.
        {"dx x", x(), 3, 4, 0, 1},
        {"dy x", x(), 3, 4, 1, 0},
        {"constant", c(2.5), 3, 4, 0, 0},
        {"integer", n(7), 3, 4, 0, 0},
        {"raw delay of x, by x", history(op::delay_raw, {}, 2, 0), 3, 4, 0, 1},
        {"raw delay of x, by y", history(op::delay_raw, {}, 2, 0), 3, 4, 1, 0},
        {"raw sma of y, by y", history(op::sma_raw, {}, 3, 1), 3, 4, 1, 1},
        {"raw smm of y (index 3 wraps to 1)", history(op::smm_raw, {}, 3, 3), 3, 4, 1, 1},
        {"delay(x, 2) as expression", history(op::delay_expr, {x()}, 2), 3, 4, 0, 1},
        {"sma(x*x, 3) uses the current row", history(op::sma_expr, {node(op::multiply, {x(), x()})}, 3), 2, 0,
         0, 4},
        // Arithmetic.
        {"add(x, 3) by y", node(op::add, {x(), n(3)}), 3, 4, 1, 0},
        {"add(x, y, x)", node(op::add, {x(), y(), x()}), 3, 4, 0, 2},
        {"subtract(x, y, x) by x", node(op::subtract, {x(), y(), x()}), 3, 4, 0, 0},
        {"subtract(x, y, x) by y", node(op::subtract, {x(), y(), x()}), 3, 4, 1, -1},
        {"multiply(x, x, x) at 2", node(op::multiply, {x(), x(), x()}), 2, 0, 0, 12},
        {"multiply(x, y, x) by x", node(op::multiply, {x(), y(), x()}), 2, 3, 0, 12},
        {"multiply(x, y, x) by y", node(op::multiply, {x(), y(), x()}), 2, 3, 1, 4},
        {"multiply(x, 0, y) by x", node(op::multiply, {x(), c(0), y()}), 2, 3, 0, 0},
        {"divide(1, x) at 2", node(op::divide, {n(1), x()}), 2, 0, 0, -0.25},
        {"divide(x, y) by y", node(op::divide, {x(), y()}), 3, 2, 1, -0.75},
        {"divide(1, x) at 0", node(op::divide, {n(1), x()}), 0, 0, 0, -inf},
        {"divide(x, 2, 4) folds", node(op::divide, {x(), n(2), n(4)}), 5, 0, 0, 0.125},
        {"divide(6, x, x) = 6/x^2 at 1", node(op::divide, {n(6), x(), x()}), 1, 0, 0, -12},
        {"negate", node(op::negate, {x()}), 3, 4, 0, -1},
        {"pow(x, 3) at 2", node(op::pow, {x(), n(3)}), 2, 0, 0, 12},
        {"pow(x, 3) at -2", node(op::pow, {x(), n(3)}), -2, 0, 0, 12},
        {"pow(x, 2) at 0", node(op::pow, {x(), c(2)}), 0, 0, 0, 0},
        {"pow(2, x) at 1", node(op::pow, {n(2), x()}), 1, 0, 0, 2 * ln2},
        {"pow(x, x) at 2", node(op::pow, {x(), x()}), 2, 0, 0, 4 * ln2 + 4},
        {"pow(x, y) at x -2 has no slope in y", node(op::pow, {x(), y()}), -2, 2, 1, nan_},
        {"pow(x, 2, 3) = x^6 at 1.5", node(op::pow, {x(), n(2), n(3)}), 1.5, 0, 0, 45.5625},
        // Elementary functions.
        {"exp(2x) at 0.5", node(op::exp, {node(op::multiply, {n(2), x()})}), 0.5, 0, 0, 2 * 2.718281828459045},
        {"log(x) at 4", node(op::log, {x()}), 4, 0, 0, 0.25},
        {"log(x) at 0", node(op::log, {x()}), 0, 0, 0, inf},
        {"abs(x) at -3", node(op::abs, {x()}), -3, 0, 0, -1},
        {"abs(x) at 0", node(op::abs, {x()}), 0, 0, 0, 0},
        {"abs(x) at NaN", node(op::abs, {x()}), nan_, 0, 0, nan_},
        {"sqrt(x) at 4", node(op::sqrt, {x()}), 4, 0, 0, 0.25},
        {"sqrt(x) at 0", node(op::sqrt, {x()}), 0, 0, 0, inf},
        {"sqrt(x) at -1", node(op::sqrt, {x()}), -1, 0, 0, nan_},
        {"sin(x) at 0", node(op::sin, {x()}), 0, 0, 0, 1},
        {"sin(3x) at pi/3", node(op::sin, {node(op::multiply, {n(3), x()})}), pi / 3, 0, 0, -3},
        {"cos(x) at pi/2", node(op::cos, {x()}), pi / 2, 0, 0, -1},
        {"tan(x) at pi/4", node(op::tan, {x()}), pi / 4, 0, 0, 2},
        {"tanh(x) at 0.5", node(op::tanh, {x()}), 0.5, 0, 0, 0.7864477329659274},
        {"sinh(x) at 1", node(op::sinh, {x()}), 1, 0, 0, 1.5430806348152437},
        {"cosh(x) at 1", node(op::cosh, {x()}), 1, 0, 0, 1.1752011936438014},
        {"asin(x) at 0.6", node(op::asin, {x()}), 0.6, 0, 0, 1.25},
        {"asin(x) at 1", node(op::asin, {x()}), 1, 0, 0, inf},
        {"asin(x) at 2", node(op::asin, {x()}), 2, 0, 0, nan_},
        {"acos(x) at 0.6", node(op::acos, {x()}), 0.6, 0, 0, -1.25},
        {"atan(x) at 1", node(op::atan, {x()}), 1, 0, 0, 0.5},
        {"atan2(x, y) by x", node(op::atan2, {x(), y()}), 1, 2, 0, 0.4},
        {"atan2(x, y) by y", node(op::atan2, {x(), y()}), 1, 2, 1, -0.2},
        {"asinh(x) at 0.75", node(op::asinh, {x()}), 0.75, 0, 0, 0.8},
        {"acosh(x) at 1.25", node(op::acosh, {x()}), 1.25, 0, 0, 4.0 / 3},
        {"atanh(x) at 0.5", node(op::atanh, {x()}), 0.5, 0, 0, 4.0 / 3},
        {"logistic(x) at 0", node(op::logistic, {x()}), 0, 0, 0, 0.25},
        {"gauss(x) at 1", node(op::gauss, {x()}), 1, 0, 0, -0.7357588823428847},
        {"erf(x) at 0", node(op::erf, {x()}), 0, 0, 0, 1.1283791670955126},
        {"erf(x) at 1", node(op::erf, {x()}), 1, 0, 0, 0.41510749742059472},
        {"erfc(x) at 0", node(op::erfc, {x()}), 0, 0, 0, -1.1283791670955126},
        // Piecewise operators follow the branch the value takes.
        {"if(x, y, x) at 1", node(op::if_, {x(), y(), x()}), 1, 5, 0, 0},
        {"if(x, y, x) at -1", node(op::if_, {x(), y(), x()}), -1, 5, 0, 1},
        {"if(x, y, x) at NaN takes the else branch", node(op::if_, {x(), y(), n(1)}), nan_, 5, 0, 0},
        {"if(x, x, factorial(x)) never touches the other branch",
         node(op::if_, {x(), x(), node(op::factorial, {x()})}), 1, 0, 0, 1},
        {"min(x, y) with x below", node(op::min, {x(), y()}), 1, 2, 0, 1},
        {"min(x, y) with x above", node(op::min, {x(), y()}), 3, 2, 0, 0},
        {"min(x, y) with y NaN", node(op::min, {x(), y()}), 1, nan_, 0, 0},
        {"max(x, y) with x above", node(op::max, {x(), y()}), 3, 2, 0, 1},
        {"max(x, y) with x below", node(op::max, {x(), y()}), 1, 2, 0, 0},
        {"constrain(x, 0, 1) at 0.5", node(op::constrain, {x(), n(0), n(1)}), 0.5, 0, 0, 1},
        {"constrain(x, 0, 1) at 2", node(op::constrain, {x(), n(0), n(1)}), 2, 0, 0, 0},
        {"constrain(x, 0, 1) at -1", node(op::constrain, {x(), n(0), n(1)}), -1, 0, 0, 0},
        {"constrain(x, y, 1) below y, by y", node(op::constrain, {x(), y(), n(1)}), -1, 0, 1, 1},
        {"constrain(x, 0, y) above y, by y", node(op::constrain, {x(), n(0), y()}), 2, 1, 1, 1},
        {"constrain(x, -inf, 1) inside", node(op::constrain, {x(), c(-inf), n(1)}), 0.5, 0, 0, 1},
        {"constrain(x, 0, inf) inside", node(op::constrain, {x(), n(0), c(inf)}), 0.5, 0, 0, 1},
        // Crossed bounds: the lower bound is the value, and so its slope.
        {"constrain(x, y, 1) crossed at (6, 5), by y", node(op::constrain, {x(), y(), n(1)}), 6, 5, 1, 1},
        {"constrain(x, y, 1) crossed at (6, 5), by x", node(op::constrain, {x(), y(), n(1)}), 6, 5, 0, 0},
        {"constrain(y, x, 1) crossed at (2, 0), by x", node(op::constrain, {y(), x(), n(1)}), 2, 0, 0, 1},
        {"constrain(x, 0, y) with a NaN bound", node(op::constrain, {x(), n(0), y()}), 0.5, nan_, 0, nan_},
        // A flat part adds nothing, even where its value makes the rule's
        // factor infinite or NaN.
        {"acos(1) + x", node(op::add, {node(op::acos, {n(1)}), x()}), 0.3, 0, 0, 1},
        {"sqrt(0) + x", node(op::add, {node(op::sqrt, {c(0)}), x()}), 0.3, 0, 0, 1},
        {"asin(1)*x", node(op::multiply, {node(op::asin, {n(1)}), x()}), 0.3, 0, 0, pi / 2},
        {"acosh(1)*x", node(op::multiply, {node(op::acosh, {n(1)}), x()}), 0.3, 0, 0, 0},
        {"atan2(0, 0) + x", node(op::add, {node(op::atan2, {c(0), c(0)}), x()}), 0.3, 0, 0, 1},
        {"divide(x, 0*y) by y", node(op::divide, {x(), node(op::multiply, {c(0), y()})}), 0.3, 2, 1, 0},
        {"pow(0*x, 0.5) by y", node(op::pow, {node(op::multiply, {c(0), x()}), c(0.5)}), 0.3, 2, 1, 0},
        {"pow(0*x, 0.5) by x", node(op::pow, {node(op::multiply, {c(0), x()}), c(0.5)}), 0.3, 2, 0, 0},
        {"sqrt(x - x) by x", node(op::sqrt, {node(op::subtract, {x(), x()})}), 0.3, 2, 0, 0},
        {"log(0)*0 + y, by y", node(op::add, {node(op::multiply, {node(op::log, {c(0)}), c(0)}), y()}), 0.3, 2, 1,
         1},
        // Flat operators.
        {"step(x) at 0.5", node(op::step, {x()}), 0.5, 0, 0, 0},
        {"step(x) at 0", node(op::step, {x()}), 0, 0, 0, 0},
        {"sgn(x)", node(op::sgn, {x()}), -2, 0, 0, 0},
        {"floor(x)", node(op::floor, {x()}), 1.5, 0, 0, 0},
        {"round(x)", node(op::round, {x()}), 1.5, 0, 0, 0},
        {"less(x, y)", node(op::less, {x(), y()}), 1, 2, 0, 0},
        {"and(x, y)", node(op::and_, {x(), y()}), 1, 2, 0, 0},
        {"between(x, 0, 2)", node(op::between, {x(), n(0), n(2)}), 1, 0, 0, 0},
        {"equation_equal(y, x)", node(op::equation_equal, {y(), x()}), 1, 0, 0, 0},
        {"mean(x)", node(op::mean, {x()}), 1, 0, 0, 0},
        {"complexity(x)", node(op::complexity, {x()}), 1, 0, 0, 0},
        {"N()", node(op::N), 1, 0, 0, 0},
        // No derivative.
        {"factorial(x)", node(op::factorial, {x()}), 2, 0, 0, nan_},
        {"mod(x, 2)", node(op::mod, {x(), n(2)}), 3, 0, 0, nan_},
        {"require(x)", node(op::require, {x()}), 3, 0, 0, nan_},
        {"f(x)", Expression(Op::make_function(0), {x()}), 3, 0, 0, nan_},
        {"D(x)", node(op::D, {x()}), 3, 0, 0, nan_},
        {"density(x)", node(op::density, {x()}), 3, 0, 0, nan_},
        {"custom0_", node(op::custom0_), 3, 0, 0, nan_},
        {"custom2_", node(op::custom2_, {x(), x()}), 3, 0, 0, nan_},
        {"id 83", unknown_id(83), 3, 0, 0, nan_},
        {"id -1", unknown_id(-1), 3, 0, 0, nan_},
        {"x + factorial(x)", node(op::add, {x(), node(op::factorial, {x()})}), 2, 0, 0, nan_},
        // Too few arguments: the value is NaN, and so is the slope.
        {"multiply(x)", node(op::multiply, {x()}), 3, 0, 0, nan_},
        {"if(x, y)", node(op::if_, {x(), y()}), 3, 0, 0, nan_},
        {"sin()", node(op::sin), 3, 0, 0, nan_},
    };
    // One context serves every case; only the data row changes.
    const Context ctx = xy_context();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh data set per case whose only row, row 0 of series 0, holds the point.
        const Data_set data = points({{k.x, k.y}});
        // Series 0 and row 0 are the only ones `points` creates here.
        expect_close_or_both_nan(derivative(k.e, data, 0, 0, ctx, k.v), k.want);
    }
}

TEST(Derivative, ReadsTheRequestedRowAndSeries) {
    // The slope of x*x is 2x: row 0 (x = 1) gives 2 and row 2 (x = 3) gives 6.
    Data_set data = points({{1, 0}, {2, 0}, {3, 0}});
    // Series 1 copies series 0 and then differs only at row 1 (x = 10), so a slope of 20 can come
    // only from reading series 1, row 1.
    data.series.push_back(data.series[0]);
    data.series[1].x.cols[0][1] = 10;
    const Expression square = node(op::multiply, {x(), x()});
    const Context ctx = xy_context();
    EXPECT_EQ(derivative(square, data, 0, 0, ctx, 0), 2);
    EXPECT_EQ(derivative(square, data, 0, 2, ctx, 0), 6);
    EXPECT_EQ(derivative(square, data, 1, 1, ctx, 0), 20);
    // Outside the data every value is NaN, and the slope with it.
    EXPECT_TRUE(std::isnan(derivative(square, data, 0, 3, ctx, 0)));
    // Series 2 does not exist; there are only series 0 and 1.
    EXPECT_TRUE(std::isnan(derivative(square, data, 2, 0, ctx, 0)));
}

TEST(Derivative, DeepChainWithinTheLoaderLimit) {
    // sin(sin(...sin(x))) as deep as a loaded tree may be: the slope at 0 is 1.
    Expression e = x();
    // Starting at 1 makes the whole tree, counting the x leaf, exactly `max_archive_depth` levels
    // deep. At 0 every inner sin has argument 0, so each chain-rule factor is cos(0) = 1 and the
    // slope is exactly 1.
    for (std::size_t i = 1; i < Expression::max_archive_depth; ++i) e = node(op::sin, {std::move(e)});
    const Data_set data = points({{0, 0}});
    EXPECT_EQ(derivative(e, data, 0, 0, xy_context(), 0), 1);
}

// ---- Agreement with finite differences -----------------------------------------

/// Random formulas in x and y over smooth operators, at most `depth` levels.
/// With `piecewise_and_flat`, constrain (whose random bounds cross about as
/// often as not) and flat parts whose rule factors are singular (acos(1),
/// sqrt(0), pow(0*x, 0.5) ...) come in too.
class Smooth_formulas {
public:
    // The seed fixes the whole stream of formulas and test points, so a failure reproduces with
    // the same seed.
    explicit Smooth_formulas(std::uint32_t seed, bool piecewise_and_flat = false)
        : rng_(seed), piecewise_and_flat_(piecewise_and_flat) {}

    // Depth 1 or less always gives a leaf; deeper calls give a leaf one time in four, so trees are
    // often shallower than `depth`.
    Expression make(int depth) {
        if (depth <= 1 || pick(4) == 0) return leaf();
        if (piecewise_and_flat_ && pick(3) == 0) {
            switch (pick(3)) {
            // Three random subtrees as value, lower bound and upper bound; nothing orders the
            // bounds.
            case 0: return node(op::constrain, {make(depth - 1), make(depth - 1), make(depth - 1)});
            case 1: return node(op::add, {flat_singular(), make(depth - 1)});
            // exp of a flat singular part multiplies by a constant factor, so a slope from the
            // rule factor would show up here too.
            default: return node(op::multiply, {make(depth - 1), node(op::exp, {flat_singular()})});
            }
        }
        static const op::OP_ID unary[] = {op::exp,  op::log,      op::sin,   op::cos,  op::tan,  op::tanh,
                                          op::sqrt, op::sinh,     op::cosh,  op::atan, op::asin, op::acos,
                                          op::asinh, op::logistic, op::gauss, op::erf, op::erfc, op::negate,
                                          op::atanh, op::acosh};
        static const op::OP_ID binary[] = {op::add, op::subtract, op::multiply, op::divide, op::atan2};
        switch (pick(4)) {
        case 0: return node(unary[pick(std::size(unary))], {make(depth - 1)});
        case 1: {
            // Small whole exponents, as integers or as constants, or a
            // variable exponent over a positive base.
            switch (pick(3)) {
            // Integer exponents from -1 to 3.
            case 0: return node(op::pow, {make(depth - 1), n(static_cast<std::int32_t>(pick(5)) - 1)});
            // Constant exponents 0.5, 1.5, 2.5 and 3.5, so fractional powers of possibly negative
            // bases occur too.
            case 1: return node(op::pow, {make(depth - 1), c(static_cast<double>(pick(4)) + 0.5)});
            // exp keeps the base positive, so a variable exponent has a real value and a slope in
            // both base and exponent.
            default: return node(op::pow, {node(op::exp, {make(depth - 1)}), make(depth - 1)});
            }
        }
        case 2: {
            // Surplus arguments exercise the left fold.
            const op::OP_ID id = binary[pick(std::size(binary) - 1)];
            // `binary` holds five ops and `pick` excludes its last, atan2, so only add, subtract,
            // multiply and divide get three arguments.
            return node(id, {make(depth - 1), make(depth - 1), make(depth - 1)});
        }
        default: return node(binary[pick(std::size(binary))], {make(depth - 1), make(depth - 1)});
        }
    }

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    // `count` must be at least 1, or `count - 1` wraps; every call here passes a positive count.
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_); }

private:
    /// A part flat in x and y whose value sits where its rule's factor is
    /// infinite or NaN.
    Expression flat_singular() {
        // Each case is constant in x and y: acos(1) and asin(-1) sit where 1/sqrt(1 - u^2) is
        // infinite, sqrt(0) where 1/(2 sqrt u) is, and 1/pow(sqrt(0), -1) is 1/inf = 0. pow(0*x,
        // 0.5) and sqrt(y - y) read a variable but stay 0.
        switch (pick(8)) {
        case 0: return node(op::acos, {n(1)});
        case 1: return node(op::asin, {c(-1)});
        case 2: return node(op::sqrt, {c(0)});
        case 3: return node(op::acosh, {n(1)});
        case 4: return node(op::atan2, {c(0), n(0)});
        case 5: return node(op::pow, {node(op::multiply, {c(0), x()}), c(0.5)});
        case 6: return node(op::sqrt, {node(op::subtract, {y(), y()})});
        default: return node(op::divide, {n(1), node(op::pow, {node(op::sqrt, {c(0)}), n(-1)})});
        }
    }

    // x half the time, y and a constant in [-3, 3) a quarter each.
    Expression leaf() {
        switch (pick(4)) {
        case 0: return c(uniform(-3, 3));
        case 1: return y();
        default: return x();
        }
    }

    // Shared by formula building and by the tests' draws of points and variables, so these
    // interleave in one sequence.
    std::mt19937 rng_;
    bool piecewise_and_flat_;
};

TEST(Derivative, AgreesWithCentralDifferences) {
    Smooth_formulas gen(20261212);
    const Context ctx = xy_context();
    int compared_formulas = 0;
    // 1000 formulas, each tried at four random points.
    for (int i = 0; i < 1000; ++i) {
        const Expression e = gen.make(5);
        bool compared = false;
        for (int p = 0; p < 4; ++p) {
            const double x0 = gen.uniform(-2, 2);
            const double y0 = gen.uniform(-2, 2);
            // 0 differentiates by x, 1 by y.
            const int v = static_cast<int>(gen.pick(2));
            // Two step sizes: where their differences disagree, the function
            // is not smooth enough there (a kink, a pole, cancellation) to
            // judge the derivative by.
            const double h = 1e-4 * std::max(1.0, std::abs(v == 0 ? x0 : y0));
            // Row 0 holds the point for `derivative`; rows 1 to 4 step along the chosen variable
            // by +h, -h, +h/2 and -h/2.
            std::vector<std::pair<double, double>> rows{{x0, y0}};
            for (double step : {h, -h, h / 2, -h / 2})
                rows.push_back(v == 0 ? std::make_pair(x0 + step, y0) : std::make_pair(x0, y0 + step));
            Data_set data = points(rows);
            data.hash = "derivative-fd-" + std::to_string(i) + "-" + std::to_string(p);
            double f[5];
            // Values come from the ordinary evaluator, not from the derivative code.
            for (int r = 0; r < 5; ++r) f[r] = evaluate_tree(e, data, 0, r, ctx);
            // A non-finite value at any of the five rows leaves no difference to judge.
            if (!std::all_of(f, f + 5, [](double value) { return std::isfinite(value); })) continue;
            // The coarse difference spans 2h and the fine one spans h; for a smooth function their
            // truncation errors shrink with the square of the step, so the two should agree
            // closely.
            const double coarse = (f[1] - f[2]) / (2 * h);
            const double fine = (f[3] - f[4]) / h;
            // The floor 1e-3 turns the relative tolerances into absolute ones near zero slope,
            // e.g. 1e-4 * 1e-3 = 1e-7 in the final check.
            const double scale = std::max(std::abs(fine), 1e-3);
            // Rounding in the values themselves: a huge value with a modest
            // slope leaves the differences meaningless.
            const double noise = 8 * std::numeric_limits<double>::epsilon() *
                                 std::abs(*std::max_element(f, f + 5, [](double a, double b) {
                                     return std::abs(a) < std::abs(b);
                                 })) / h;
            // Points where rounding dominates, or where the two step sizes disagree (a kink, pole
            // or cancellation), are skipped rather than failed.
            if (noise > 1e-6 * scale || std::abs(coarse - fine) > 1e-5 * scale) continue;
            const double d = derivative(e, data, 0, 0, ctx, v);
            // Here a non-finite derivative is skipped; the flat-and-piecewise test below compares
            // it instead.
            if (!std::isfinite(d)) continue;
            EXPECT_NEAR(d, fine, 1e-4 * scale) << print_plain(e, ctx, "%.17g") << " at x = " << x0 << ", y = " << y0
                                               << ", by " << (v == 0 ? "x" : "y");
            compared = true;
        }
        // A formula counts once if at least one of its points was compared.
        if (compared) ++compared_formulas;
    }
    // Guards against a generator or a filter that leaves nothing to compare.
    EXPECT_GT(compared_formulas, 500);
}

/// The slope of e by variable v at (x0, y0) from central differences with
/// two step sizes, or NaN where they disagree or the values are not finite:
/// a kink, a pole or cancellation there leaves nothing to judge by.
double central_difference(const Expression& e, const Context& ctx, double x0, double y0, int v,
                          const std::string& hash, Data_set& data) {
    // The same step rule as in AgreesWithCentralDifferences.
    const double h = 1e-4 * std::max(1.0, std::abs(v == 0 ? x0 : y0));
    std::vector<std::pair<double, double>> rows{{x0, y0}};
    for (double step : {h, -h, h / 2, -h / 2})
        rows.push_back(v == 0 ? std::make_pair(x0 + step, y0) : std::make_pair(x0, y0 + step));
    // Replaces the caller's data, so the caller can take the derivative at row 0 of the very rows
    // used for the differences.
    data = points(rows);
    data.hash = hash;
    double f[5];
    for (int r = 0; r < 5; ++r) f[r] = evaluate_tree(e, data, 0, r, ctx);
    if (!std::all_of(f, f + 5, [](double value) { return std::isfinite(value); })) return nan_;
    const double coarse = (f[1] - f[2]) / (2 * h);
    const double fine = (f[3] - f[4]) / h;
    const double scale = std::max(std::abs(fine), 1e-3);
    const double largest =
        std::abs(*std::max_element(f, f + 5, [](double a, double b) { return std::abs(a) < std::abs(b); }));
    const double noise = 8 * std::numeric_limits<double>::epsilon() * largest / h;
    // NaN tells the caller that the point cannot be judged.
    if (noise > 1e-6 * scale || std::abs(coarse - fine) > 1e-5 * scale) return nan_;
    return fine;
}

// Where the differences show a slope, the derivative is that slope: never
// NaN or infinite because a flat part is singular, and following the
// argument constrain takes its value from when the bounds cross.
TEST(Derivative, AgreesWithCentralDifferencesAcrossFlatAndPiecewiseParts) {
    // `true` mixes in constrain and flat singular parts.
    Smooth_formulas gen(20261213, true);
    const Context ctx = xy_context();
    int compared = 0;
    for (int i = 0; i < 1500; ++i) {
        const Expression e = gen.make(5);
        for (int p = 0; p < 4; ++p) {
            const double x0 = gen.uniform(-2, 2);
            const double y0 = gen.uniform(-2, 2);
            const int v = static_cast<int>(gen.pick(2));
            // Filled by `central_difference`, including its hash.
            Data_set data;
            const double want = central_difference(e, ctx, x0, y0, v,
                                                   "derivative-flat-" + std::to_string(i) + "-" + std::to_string(p),
                                                   data);
            if (std::isnan(want)) continue;
            // No finiteness check: a NaN or infinite slope where the differences show a finite one
            // fails EXPECT_NEAR.
            const double d = derivative(e, data, 0, 0, ctx, v);
            EXPECT_NEAR(d, want, 1e-4 * std::max(std::abs(want), 1e-3))
                << print_plain(e, ctx, "%.17g") << " at x = " << x0 << ", y = " << y0 << ", by "
                << (v == 0 ? "x" : "y");
            ++compared;
        }
    }
    // 1500 formulas at four points each give 6000 draws; more than 1500 must survive the filters
    // for the test to mean something.
    EXPECT_GT(compared, 1500);
}

}  // namespace
