/*
 * Checks the denormalizer, which rewrites each normalised variable x in an expression as (x -
 * offset) / scale, with the offset and scale texts parsed in a three-variable context. Small
 * helpers build variables, integers, equations and raw history nodes. denormalize() runs one
 * mutator pass for variable 0 only and returns the mutator's changed flag. The cases cover which
 * steps are kept, identity and non-finite texts, steps the data never took, raw history nodes
 * matched through their raw variable, no second rewrite of an inserted replacement, and variables
 * that have no options.
 */
#include "evo/settings/expression_denormalizer.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace {

using namespace math;
using evo::Expression_denormalizer;
using evo::Normalization;

// Variables 0, 1 and 2 line up with the names x, y and z that xyz_context gives.
Expression x() { return make_variable(0); }
Expression y() { return make_variable(1); }
Expression z() { return make_variable(2); }
Expression n(std::int32_t v) { return make_integer(v); }
Expression node(op::OP_ID id, std::vector<Expression> args = {}) { return Expression(Op(id), std::move(args)); }
Expression eq(Expression a, Expression b) { return node(op::equation_equal, {std::move(a), std::move(b)}); }
// A delay_raw node takes its window from integer and its raw variable from misc_index, which
// FindsRawHistoryNodesByTheirRawVariable reduces modulo the raw variable count.
Expression raw_delay(std::int32_t window, std::int32_t misc) {
    Op o(op::delay_raw);
    o.integer = window;
    o.misc_index = misc;
    return Expression(o);
}

Context xyz_context() {
    Context c;
    c.variable_names = {"x", "y", "z"};
    c.num_inputs = 3;
    c.allowed_raw_vars = {0, 1, 2};
    c.set_history(5, 3);
    return c;
}

/// Applies the denormalizer with the options of x alone; returns whether it
/// reported a change.
bool denormalize(Expression& e, const Context& context, Normalization x_options) {
    // The options vector has a single entry, so only variable 0 has settings; every other index is
    // left as it is.
    Expression_denormalizer d(context, {std::move(x_options)});
    apply_mutator(e, d);
    return d.changed();
}

// x sits inside y = x + z, so each case also checks that y and z are untouched. With offset "0"
// and scale "1" the expression comes back as plain x, yet changed is still true while normalized
// is set. Only the non-normalised case reports false.
TEST(ExpressionDenormalizer, ReplacesNormalisedVariableWithTheStepsThatChangeSomething) {
    const Context ctx = xyz_context();
    const Expression nan_const = parse_expression("<none>", ctx);
    ASSERT_EQ(nan_const.op.id, op::constant);  // an unreadable text is a NaN constant
    const struct {
        bool normalized;
        const char* offset;
        const char* scale;
        Expression want;
        bool changed;
    } cases[] = {
        {true, "2", "4", make_divide(make_subtract(x(), n(2)), n(4)), true},
        {true, "0", "1", x(), true},
        {true, "0.0", "1.0", x(), true},
        {true, "0", "4", make_divide(x(), n(4)), true},
        {true, "2", "1", make_subtract(x(), n(2)), true},
        {true, "0.5", "y", make_divide(make_subtract(x(), make_constant(0.5)), y()), true},
        {false, "2", "4", x(), false},
        // The preparation never shifts or divides by a non-finite value, so
        // neither does the way back.
        {true, "<none>", "4", make_divide(x(), n(4)), true},
        {true, "2", "<none>", make_subtract(x(), n(2)), true},
        {true, "<none>", "<none>", x(), true},
        {true, "((", ")", x(), true},
        // Texts of numbers alone that come out non-finite add nothing either.
        {true, "log(-1)", "4", make_divide(x(), n(4)), true},
        {true, "2", "1/0", make_subtract(x(), n(2)), true},
        {true, "sqrt(-4)", "0/0", x(), true},
        {true, "2*3", "4", make_divide(make_subtract(x(), make_multiply(n(2), n(3))), n(4)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offset) + " / " + c.scale + (c.normalized ? "" : " (not normalised)"));
        // The expression is rebuilt for each case because the mutator changes it in place.
        Expression e = eq(y(), make_add(x(), z()));
        const bool changed = denormalize(e, ctx, {c.normalized, c.offset, c.scale});
        EXPECT_EQ(e, eq(y(), make_add(c.want, z()))) << print_plain(e, ctx, "%.10g");
        EXPECT_EQ(changed, c.changed);
    }
}

// The fourth and fifth Normalization fields say whether the offset and the scale were applied to
// the data. Turning either one off drops that step: with both off, x stays x but a change is still
// reported.
TEST(ExpressionDenormalizer, OffsetsAndScalesTheDataDidNotTakeAddNothing) {
    const Context ctx = xyz_context();
    const struct {
        bool offset_applied, scale_applied;
        Expression want;
    } cases[] = {
        {true, true, make_divide(make_subtract(x(), n(2)), n(4))},
        {false, true, make_divide(x(), n(4))},
        {true, false, make_subtract(x(), n(2))},
        {false, false, x()},
    };
    for (const auto& c : cases) {
        Expression e = x();
        EXPECT_TRUE(denormalize(e, ctx, {true, "2", "4", c.offset_applied, c.scale_applied}));
        EXPECT_EQ(e, c.want);
    }
    // Texts that read the data are kept, whatever they come to.
    EXPECT_TRUE(evo::normalization_text_applies("log(x - 100)", ctx));
    EXPECT_TRUE(evo::normalization_text_applies("mean(x)", ctx));
    EXPECT_FALSE(evo::normalization_text_applies("log(-1)", ctx));
}

// misc 0, 3 and -3 all resolve to x, so they are rewritten, while misc 1 (y) is left alone. The
// raw node itself stays inside the replacement.
TEST(ExpressionDenormalizer, FindsRawHistoryNodesByTheirRawVariable) {
    const Context ctx = xyz_context();
    // misc_index 3 is raw variable 0 (x) modulo the three raw variables.
    for (std::int32_t misc : {0, 3, -3}) {
        SCOPED_TRACE(misc);
        Expression e = make_add(raw_delay(2, misc), raw_delay(2, 1));
        EXPECT_TRUE(denormalize(e, ctx, {true, "2", "4"}));
        EXPECT_EQ(e, make_add(make_divide(make_subtract(raw_delay(2, misc), n(2)), n(4)), raw_delay(2, 1)));
    }
}

// Both factors of x * x are rewritten once. The inserted mean(x) and std(x) themselves read x but
// are not rewritten again.
TEST(ExpressionDenormalizer, DoesNotRewriteTheReplacementAgain) {
    const Context ctx = xyz_context();
    Expression e = make_multiply(x(), x());
    ASSERT_TRUE(denormalize(e, ctx, {true, "mean(x)", "std(x)"}));
    const Expression once =
        make_divide(make_subtract(x(), parse_expression("mean(x)", ctx)), parse_expression("std(x)", ctx));
    EXPECT_EQ(e, make_multiply(once, once)) << print_plain(e, ctx, "%.10g");
}

TEST(ExpressionDenormalizer, LeavesVariablesWithoutOptionsAlone) {
    const Context ctx = xyz_context();
    // Options for x and y only; z and an out-of-range index have none.
    Expression_denormalizer d(ctx, {{false, "2", "4"}, {false, "2", "4"}});
    // Index -1 lies outside the option list, just like z, so neither has options.
    Expression e = make_add(make_add(x(), y()), make_add(z(), make_variable(-1)));
    const Expression before = e;
    apply_mutator(e, d);
    EXPECT_EQ(e, before);
    EXPECT_FALSE(d.changed());
}

}  // namespace
