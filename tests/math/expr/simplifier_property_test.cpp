// Simplified formulas keep their values: random formulas over arithmetic,
// trigonometric, exp/log, pow and comparison operators, evaluated at random
// rows before and after simplification.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/simplifier.hpp"
#include "simplifier_trees.hpp"

namespace {

using math::Expression;
namespace op = math::op;

// Number of columns; leaves draw variable indices from 0 to variable_count - 1.
constexpr int variable_count = 3;
// Rows per column, also the divisor for mean in checked_eval.
constexpr int row_count = 20;

// Draws random formula trees from one seeded mt19937, so a given seed reproduces the same sequence
// of formulas; formula() recurses, with leaf() and exponent() called on the way down.
class Formula_generator {
public:
    explicit Formula_generator(unsigned seed) : rng_(seed) {}

    Expression formula(int depth) {
        // Stops at depth 0, and with chance 0.25 earlier, so trees vary in height.
        if (depth <= 0 || chance(0.25)) return leaf();
        static const op::OP_ID unary[] = {op::negate, op::sin, op::cos, op::tan, op::exp, op::log};
        // add, multiply and divide appear twice, so each is drawn twice as often as the other
        // binary operators.
        static const op::OP_ID binary[] = {op::add,  op::add,     op::subtract, op::multiply, op::multiply,
                                           op::divide, op::divide, op::pow,      op::less,     op::greater,
                                           op::less_or_equal, op::greater_or_equal, op::equal};
        if (chance(0.3)) return Expression(pick(unary), formula(depth - 1));
        const op::OP_ID id = pick(binary);
        // For pow the second argument comes from exponent(), which mostly gives small whole or
        // half exponents.
        Expression e(id, formula(depth - 1), id == op::pow ? exponent(depth - 1) : formula(depth - 1));
        // With chance 0.2 a variadic operator gets a third argument; pow is left out so the
        // exponent stays the only second argument.
        if (op::is_variadic(id) && id != op::pow && chance(0.2)) e.args.push_back(formula(depth - 1));
        return e;
    }

private:
    // Draw order sets the odds: 3 percent mean of a variable, then 55 percent of what is left a
    // variable, otherwise integers, random reals in [-5, 5] and listed constants.
    Expression leaf() {
        // A whole-data statistic folds into a number on the data.
        if (chance(0.03)) return Expression(op::mean, math::make_variable(int(uniform_int(0, variable_count - 1))));
        if (chance(0.55)) return math::make_variable(int(uniform_int(0, variable_count - 1)));
        static const double constants[] = {0.0, 1.0, -1.0, 2.0, 0.5, -2.5, 3.0, 7.0, -0.25};
        // Integers from -3 to 4.
        if (chance(0.3)) return math::make_integer(std::int32_t(uniform_int(-3, 4)));
        if (chance(0.3)) return math::make_constant(std::uniform_real_distribution<double>(-5, 5)(rng_));
        return math::make_constant(pick(constants));
    }

    // Mostly small whole exponents, as formulas have them, sometimes any formula.
    Expression exponent(int depth) {
        // Half the small exponents are integers from -2 to 4, the other half constants from -1.0
        // to 2.0 in steps of 0.5.
        if (chance(0.6)) return chance(0.5) ? math::make_integer(std::int32_t(uniform_int(-2, 4)))
                                            : math::make_constant(double(uniform_int(-2, 4)) * 0.5);
        return formula(depth);
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    long uniform_int(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng_); }
    template <class T, std::size_t N>
    T pick(const T (&items)[N]) {
        // Uniform choice over the whole array, N fixed by its type.
        return items[std::size_t(uniform_int(0, long(N) - 1))];
    }

    std::mt19937 rng_;
};

/// A value in long double with a bound on the error of evaluating the same
/// formula in double; `ok` is false where the double result cannot be
/// trusted (a non-finite step, a comparison too close to call).
struct Checked {
    long double v = 0;
    long double err = 0;
    bool ok = true;
};

/// Largest magnitude met on the way: rewrites that round differently (2*pi
/// taken out of a phase, terms summed in another order) err in proportion to
/// it, which matters where the result itself is near zero.
thread_local long double largest_step = 0;

// 2^-53, the relative error of one correctly rounded double operation.
constexpr long double unit_roundoff = 1.1102230246251565e-16L;

// Marks a result that cannot be trusted; fold and checked_eval pass it upward.
Checked bad() { return {0, 0, false}; }

// Adds one double rounding to the propagated bound; results that are not finite or exceed 1e250
// are marked untrustworthy.
Checked rounded(long double v, long double err) {
    if (!std::isfinite(v) || !std::isfinite(err) || std::fabs(v) > 1e250L) return bad();
    largest_step = std::fmax(largest_step, std::fabs(v));
    return {v, err + unit_roundoff * std::fabs(v), true};
}

Checked checked_eval(const Expression& e, const math::Data_set& data, int row);

// Folds the arguments left to right, each step rounding once; the loop ends as soon as the running
// value is marked bad, and that value is returned.
Checked fold(const Expression& e, const math::Data_set& data, int row) {
    Checked a = checked_eval(e.args[0], data, row);
    for (std::size_t i = 1; i < e.args.size() && a.ok; ++i) {
        const Checked b = checked_eval(e.args[i], data, row);
        if (!b.ok) return bad();
        switch (e.op.id) {
        case op::add: a = rounded(a.v + b.v, a.err + b.err); break;
        case op::subtract: a = rounded(a.v - b.v, a.err + b.err); break;
        case op::multiply:
            // Bound on |(a+da)(b+db) - ab| for errors up to a.err and b.err, before the rounding
            // of the product.
            a = rounded(a.v * b.v, std::fabs(b.v) * a.err + std::fabs(a.v) * b.err + a.err * b.err);
            break;
        case op::divide: {
            // A denominator within twice its error bound of zero could change sign or vanish in
            // double, so the row is dropped.
            if (std::fabs(b.v) <= 2 * b.err || b.v == 0) return bad();
            const long double v = a.v / b.v;
            // Example: a = 1 exact, b = 4 with error 0.1 gives v = 0.25 and bound (0 + 0.025) /
            // 3.9, about 0.0064, plus rounding.
            a = rounded(v, (a.err + std::fabs(v) * b.err) / (std::fabs(b.v) - b.err));
            break;
        }
        case op::pow: {
            // Zero bases are refused, and so are negative bases with an uncertain exponent, where
            // a slightly different exponent could turn the result into NaN.
            if (a.v == 0 || (a.v < 0 && b.err > 0)) return bad();
            const long double v = std::pow(a.v, b.v);
            // Error through the partial derivatives b v / a for the base and v log|a| for the
            // exponent, plus two roundings for std::pow.
            a = rounded(v, std::fabs(b.v * v / a.v) * a.err + std::fabs(v * std::log(std::fabs(a.v))) * b.err +
                               2 * unit_roundoff * std::fabs(v));
            break;
        }
        default: {
            const long double d = a.v - b.v;
            // A comparison whose operands differ by less than their error bounds, plus a margin of
            // 16 roundings, could go either way in double, so it is refused.
            if (std::fabs(d) <= 4 * (a.err + b.err) + 16 * unit_roundoff * std::fmax(std::fabs(a.v), std::fabs(b.v)))
                return bad();
            bool truth = false;
            switch (e.op.id) {
            case op::less: truth = d < 0; break;
            case op::greater: truth = d > 0; break;
            case op::less_or_equal: truth = d <= 0; break;
            case op::greater_or_equal: truth = d >= 0; break;
            // The remaining comparison in the generator's list is equal.
            default: truth = d == 0; break;
            }
            // A truth value is exact; a further argument compares against this 0 or 1.
            a = {truth ? 1.0L : 0.0L, 0, true};
        }
        }
    }
    return a;
}

Checked checked_eval(const Expression& e, const math::Data_set& data, int row) {
    switch (e.op.id) {
    case op::constant:
        largest_step = std::fmax(largest_step, std::fabs((long double)e.op.real));
        // Non-finite constants make the whole result untrustworthy.
        return {e.op.real, 0, std::isfinite(e.op.real)};
    case op::integer: return {(long double)e.op.integer, 0, true};
    case op::variable: {
        const double v = data.series[0].x[e.op.x_index][row];
        largest_step = std::fmax(largest_step, std::fabs((long double)v));
        return {v, 0, true};
    }
    default: break;
    }
    if (e.op.id == op::mean) {
        long double sum = 0, magnitude = 0;
        // Sums all row_count rows of the column; the bound is one rounding per summand's
        // magnitude.
        for (int r = 0; r < row_count; ++r) {
            const double v = data.series[0].x[e.args[0].op.x_index][r];
            sum += v;
            magnitude += std::fabs(v);
        }
        return rounded(sum / row_count, unit_roundoff * magnitude);
    }
    // Variadic and two-argument operators go through fold.
    if (op::is_variadic(e.op.id) || op::min_args(e.op.id) == 2) return fold(e, data, row);
    const Checked a = checked_eval(e.args[0], data, row);
    if (!a.ok) return a;
    switch (e.op.id) {
    // Negation is exact, so the bound passes through unchanged.
    case op::negate: return {-a.v, a.err, true};
    // sin and cos have derivatives no larger than 1 in magnitude, so the input error carries over
    // as it is.
    case op::sin: return rounded(std::sin(a.v), a.err);
    case op::cos: return rounded(std::cos(a.v), a.err);
    case op::tan: {
        const long double v = std::tan(a.v);
        // Derivative of tan is 1 + tan^2, doubled for the rounding of std::tan.
        return rounded(v, (1 + v * v) * a.err * 2);
    }
    case op::exp: {
        const long double v = std::exp(a.v);
        // Derivative of exp is exp itself, doubled as for tan.
        return rounded(v, v * a.err * 2);
    }
    case op::log:
        // An argument within twice its error of zero or below could be non-positive in double.
        if (a.v <= 2 * a.err) return bad();
        return rounded(std::log(a.v), a.err / (a.v - a.err));
    // Operators the generator does not emit yield no reference.
    default: return bad();
    }
}

math::Data_set random_rows(unsigned seed) {
    std::mt19937 rng(seed);
    math::Data_set data;
    data.series.resize(1);
    // variable_count columns of row_count rows, values uniform in [-4, 4].
    data.series[0].x.resize(variable_count, row_count);
    for (int c = 0; c < variable_count; ++c)
        for (int r = 0; r < row_count; ++r) {
            double v = std::uniform_real_distribution<double>(-4, 4)(rng);
            if (r % 5 == 0) v = std::round(v);  // whole values meet the integer rules
            data.series[0].x[c][r] = v;
        }
    data.compute_stats();
    return data;
}

struct Property_counts {
    int compared = 0;
    int failures = 0;
};

void check_keeps_values(const math::Context& context, bool expanding, Property_counts& counts) {
    const math::Data_set data = random_rows(7);
    // Separate seeds give the two modes different formulas.
    Formula_generator generator(expanding ? 1234u : 4321u);
    for (int n = 0; n < 3000; ++n) {
        const Expression original = generator.formula(4);
        Expression simplified = original;
        math::simplify_expression(simplified, data, context, expanding);
        for (int row = 0; row < row_count; ++row) {
            // largest_step is global, so it is reset before each reference evaluation.
            largest_step = 0;
            const Checked reference = checked_eval(original, data, row);
            // Rows are compared only where the reference holds and its bound is within 1e-9 of its
            // value.
            if (!reference.ok || reference.err > 1e-9L * std::fabs(reference.v)) continue;
            const double before = math::evaluate_tree(original, data, 0, row, context);
            const double after = math::evaluate_tree(simplified, data, 0, row, context);
            // Only rows where the original gives a finite value are compared.
            if (!std::isfinite(before)) continue;
            ++counts.compared;
            // The absolute part allows for rewrites that round differently: with before = 0 and
            // largest_step = 1000 the tolerance is 1e-9.
            const double tolerance = 1e-6 * std::fabs(before) + 1e-12 * double(largest_step);
            const bool same = std::isfinite(after) && std::fabs(after - before) <= tolerance;
            // Failures are all counted, but only the first ten are reported.
            if (!same && ++counts.failures <= 10)
                ADD_FAILURE() << simplifier_test::text(original) << "\n  -> " << simplifier_test::text(simplified)
                              << "\n  row " << row << ": " << before << " became " << after;
        }
    }
}

TEST(Simplifier_property, KeepsValuesOfRandomFormulas) {
    for (bool expanding : {false, true}) {
        SCOPED_TRACE(expanding ? "expanding" : "not expanding");
        Property_counts counts;
        check_keeps_values(simplifier_test::free_context(), expanding, counts);
        EXPECT_EQ(counts.failures, 0);
        // The generator must leave enough rows to compare for the check to mean anything.
        EXPECT_GT(counts.compared, 3000 * row_count / 4);
    }
}

// Without constants, folding and the integer rules must stay exact.
TEST(Simplifier_property, KeepsValuesWithIntegersOnly) {
    for (bool expanding : {false, true}) {
        SCOPED_TRACE(expanding ? "expanding" : "not expanding");
        Property_counts counts;
        // The integer-only run checks failures alone, without a minimum count of rows compared.
        check_keeps_values(simplifier_test::integer_context(), expanding, counts);
        EXPECT_EQ(counts.failures, 0);
    }
}

}  // namespace
