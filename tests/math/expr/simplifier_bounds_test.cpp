// Wide and deep inputs finish and keep their values: every loop of the
// simplifier is bounded, and recursion stays within the nesting that
// archives and the parser allow.
#include <cmath>
#include <functional>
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

// Argument count for the flat cases: each is a single node holding this many arguments, so every
// per-argument pass of the simplifier over one node runs 5000 times.
constexpr int wide = 5000;
// Nesting depth for the chained cases, which test recursion apart from width.
constexpr int deep = 1000;

math::Data_set rows_of(int columns) {
    math::Data_set data;
    data.series.resize(1);
    data.series[0].x.resize(columns, 1);
    for (int c = 0; c < columns; ++c) data.series[0].x[c][0] = 0.25 + 0.5 * std::sin(c);
    data.compute_stats();
    return data;
}

Expression x(int i) { return math::make_variable(i); }
Expression c(double v) { return math::make_constant(v); }

// Returns a single node of operator id whose arguments are term(0) to term(n-1), giving a wide
// argument list rather than a deep tree.
Expression flat(op::OP_ID id, int n, const std::function<Expression(int)>& term) {
    Expression e(id);
    for (int i = 0; i < n; ++i) e.args.push_back(term(i));
    return e;
}

// Wraps the leaf depth times, innermost first; wrap gets the loop index, so a case can alternate
// operators by its parity.
Expression nested(int depth, Expression leaf, const std::function<Expression(Expression, int)>& wrap) {
    Expression e = std::move(leaf);
    for (int i = 0; i < depth; ++i) e = wrap(std::move(e), i);
    return e;
}

struct Big_case {
    const char* name;
    Expression input;
};

std::vector<Big_case> big_cases() {
    std::vector<Big_case> cases;
    // Indices taken modulo small numbers make terms repeat: here 5000 terms over 50 variables put
    // each variable in 100 of them, which gives like-term collection work. Every index stays below
    // the 60 columns the tests build.
    cases.push_back({"sum of distinct variables", flat(op::add, wide, [](int i) { return x(i % 50); })});
    cases.push_back({"sum of one variable", flat(op::add, wide, [](int) { return x(0); })});
    cases.push_back({"sum of scaled terms", flat(op::add, wide, [](int i) {
                         return Expression(op::multiply, c(1 + i % 7), x(i % 40));
                     })});
    cases.push_back({"sum of constants and fractions", flat(op::add, wide, [](int i) {
                         return i % 2 ? c(0.5 * i) : Expression(op::divide, x(i % 30), x(1 + i % 29));
                     })});
    cases.push_back({"product of sums", flat(op::multiply, wide, [](int i) {
                         return Expression(op::add, x(i % 20), c(1));
                     })});
    cases.push_back({"product with quotients", flat(op::multiply, wide, [](int i) {
                         return i % 3 ? x(i % 25) : Expression(op::divide, x(i % 9), x(i % 25));
                     })});
    // The exponent chain alternates 1.0 with x(0), x(1) or x(2), so both identity removal and real
    // powers are met in one node.
    cases.push_back({"wide power", flat(op::pow, wide, [](int i) { return i % 2 ? c(1.0) : x(i % 3); })});
    cases.push_back({"wide quotient", flat(op::divide, wide, [](int i) { return x(i % 13); })});
    cases.push_back({"difference of many", flat(op::subtract, wide, [](int i) { return x(i % 10); })});
    cases.push_back({"sine chain", nested(deep, x(0), [](Expression e, int) { return Expression(op::sin, std::move(e)); })});
    cases.push_back({"left-deep sum", nested(deep, x(0), [](Expression e, int i) {
                         return Expression(op::add, std::move(e), x(i % 30));
                     })});
    cases.push_back({"right-deep sum", nested(deep, x(0), [](Expression e, int i) {
                         return Expression(op::add, x(i % 30), std::move(e));
                     })});
    cases.push_back({"nested quotients", nested(deep, x(0), [](Expression e, int i) {
                         return i % 2 ? Expression(op::divide, std::move(e), x(i % 7))
                                      : Expression(op::divide, x(i % 5), std::move(e));
                     })});
    cases.push_back({"exp and log", nested(deep, x(0), [](Expression e, int i) {
                         return Expression(i % 2 ? op::exp : op::log, std::move(e));
                     })});
    cases.push_back({"negations", nested(deep, x(0), [](Expression e, int) { return Expression(op::negate, std::move(e)); })});
    cases.push_back({"mixed products and sums", nested(deep, x(0), [](Expression e, int i) {
                         return i % 2 ? Expression(op::multiply, std::move(e), Expression(op::add, x(i % 4), c(2)))
                                      : Expression(op::add, std::move(e), Expression(op::multiply, c(3), x(i % 4)));
                     })});
    cases.push_back({"power tower", nested(deep, x(0), [](Expression e, int i) {
                         return Expression(op::pow, std::move(e), i % 2 ? c(1) : x(1));
                     })});
    // Goes 500 levels past math::max_simplify_depth; the abs chain has the same value as
    // abs(x(0)), so the value test also covers trees beyond that depth.
    cases.push_back({"beyond the nesting limit",
                     nested(int(math::max_simplify_depth) + 500, x(0),
                            [](Expression e, int) { return Expression(op::abs, std::move(e)); })});
    return cases;
}

// Value comparison for the second test, where a is the value before simplifying and b the value
// after.
bool close(double a, double b) {
    // If either side is NaN, the pair passes when both are NaN or when the value before was not
    // finite; a NaN appearing after a finite value fails.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) || !std::isfinite(a);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    // Relative tolerance of 1e-6 with a floor of 1 on the scale: for a = 1000 a difference up to
    // 1e-3 passes, for a = 0.001 only up to 1e-6.
    return std::fabs(a - b) <= 1e-6 * std::fmax(1.0, std::fabs(a));
}

TEST(Simplifier_bounds, WideAndDeepInputsFinish) {
    const math::Context context = simplifier_test::free_context();
    const math::Data_set data = rows_of(60);
    for (bool expanding : {false, true}) {
        // big_cases() is built afresh for each mode; the temporary vector lives through the inner
        // loop, so each case starts from its unsimplified input.
        for (Big_case& big : big_cases()) {
            SCOPED_TRACE(std::string(big.name) + (expanding ? ", expanding" : ""));
            // Simplifies a copy; big.input is not touched here.
            Expression e = big.input;
            math::simplify_expression(e, data, context, expanding);
            // This test only requires that the call returns with a non-empty tree; values are
            // checked by the next test.
            EXPECT_GE(e.node_count(), 1u);
        }
    }
}

TEST(Simplifier_bounds, BigInputsKeepTheirValue) {
    const math::Context context = simplifier_test::free_context();
    const math::Data_set data = rows_of(60);
    for (Big_case& big : big_cases()) {
        SCOPED_TRACE(big.name);
        Expression e = big.input;
        math::simplify_expression(e, data, context, false);
        // The untouched input is the reference, evaluated at series 0, row 0, like the simplified
        // copy.
        const double before = math::evaluate_tree(big.input, data, 0, 0, context);
        const double after = math::evaluate_tree(e, data, 0, 0, context);
        EXPECT_TRUE(close(before, after)) << before << " became " << after;
    }
}

}  // namespace

namespace {

// Trees a client could send: any id (unknown ones too), any number of
// arguments, any field values. The simplifier must neither crash nor loop.
Expression arbitrary_tree(std::mt19937& rng, int depth) {
    // Inclusive uniform draw from the shared generator, so the sequence of trees depends only on
    // the seed.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Ids from -2 to 85 include negative ones.
    math::Op o(op::OP_ID(pick(-2, 85)));
    // One draw in three replaces the id with one from 0 to 16, so those ids occur more often.
    if (pick(0, 2) == 0) o.id = op::OP_ID(pick(0, 16));
    // A window of 2147483647 rows is the evaluator's cost, not the
    // simplifier's: the windowed forms get small windows.
    const bool windowed = op::is_history_op(o.id);
    static const double reals[] = {0.0, 1.0, -1.0, 2.0, 0.5, -0.0, 1e308, -1e-310, 7.0,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()};
    // Indices 0 to 10 cover all eleven reals, including NaN, infinity, -0.0 and a subnormal.
    o.real = reals[pick(0, 10)];
    static const int integers[] = {0, 1, -1, 2, 6, -4, 2147483647, -2147483647 - 1, 65536};
    // The non-windowed integers include both 32-bit extremes.
    o.integer = windowed ? pick(-3, 3) : integers[pick(0, 8)];
    // Column indices run from -1 to 3; the test's data has four columns, so -1 lies outside it.
    o.x_index = pick(-1, 3);
    o.misc_index = pick(-1, 2);
    Expression e(o);
    // The number of arguments ignores what the operator expects, so operators get too few or too
    // many; depth 0 forces a leaf, so a tree started at depth 4 has at most five levels.
    const int arity = depth <= 0 ? 0 : pick(0, 4);
    for (int i = 0; i < arity; ++i) e.args.push_back(arbitrary_tree(rng, depth - 1));
    return e;
}

TEST(Simplifier_bounds, ArbitraryTreesAreHandled) {
    // Fixed seed: the same 3000 trees come up on every run.
    std::mt19937 rng(99);
    const math::Data_set data = rows_of(4);
    const math::Context contexts[] = {simplifier_test::free_context(), simplifier_test::integer_context()};
    for (int n = 0; n < 3000; ++n) {
        const Expression input = arbitrary_tree(rng, 4);
        for (const math::Context& context : contexts) {
            Expression e = input;
            // Even-numbered trees are simplified with expanding on, odd ones with it off, each in
            // both contexts.
            math::simplify_expression(e, data, context, n % 2 == 0);
            EXPECT_GE(e.node_count(), 1u);
        }
    }
}

}  // namespace
