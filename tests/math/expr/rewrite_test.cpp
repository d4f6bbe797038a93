/*
 * Unit tests for the expression rewrites: the mutator walk, expanding integer powers into
 * products, nesting n-ary chains into binary ones and flattening them back, splitting sums into
 * additive terms, collapsing history windows and delays, isolating a function call in an equation,
 * and denormalising a node. Small builders make the trees, and xyz_context supplies the three
 * named inputs that history collapsing and printing read. Most tests run a table of cases: each
 * copies its input, applies one rewrite, and checks both the returned changed flag and the
 * resulting tree. A few cases use chains thousands of nodes deep or wide to exercise long sums and
 * deep nesting.
 */
#include "math/expr/rewrite.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/expression_mutator.hpp"
#include "math/expr/printer.hpp"

namespace {

using namespace math;

// Quiet NaN, used as a power exponent that must not expand and as the constant that an unreadable
// denormalising text becomes.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

// x, y and z are variables 0, 1 and 2, matching the names in xyz_context; var reaches past them,
// as long_sum needs.
Expression x() { return make_variable(0); }
Expression y() { return make_variable(1); }
Expression z() { return make_variable(2); }
Expression var(int i) { return make_variable(i); }
// c makes a double constant and n an integer node; the power cases check that both kinds of
// exponent expand.
Expression c(double v) { return make_constant(v); }
Expression n(std::int32_t v) { return make_integer(v); }
// Builds any operator from its id with whatever arguments it is given, so tests can also make
// malformed nodes such as a three-argument pow or a one-sided equation.
Expression node(op::OP_ID id, std::vector<Expression> args = {}) { return Expression(Op(id), std::move(args)); }
Expression add(std::vector<Expression> a) { return node(op::add, std::move(a)); }
Expression mul(std::vector<Expression> a) { return node(op::multiply, std::move(a)); }
Expression sub(Expression a, Expression b) { return make_subtract(std::move(a), std::move(b)); }
Expression div(Expression a, Expression b) { return make_divide(std::move(a), std::move(b)); }
Expression pow(Expression a, Expression b) { return node(op::pow, {std::move(a), std::move(b)}); }
Expression sin(Expression a) { return node(op::sin, {std::move(a)}); }
Expression eq(Expression a, Expression b) { return node(op::equation_equal, {std::move(a), std::move(b)}); }
// A call to function number 0 with any number of arguments; f({}) is the argumentless call that
// isolation never chooses.
Expression f(std::vector<Expression> a) { return Expression(Op::make_function(0), std::move(a)); }
// The integer holds the window or delay; misc_index is the variable number that the raw forms
// read, and those forms take no arguments.
Expression history(op::OP_ID id, std::vector<Expression> args, std::int32_t integer, std::int32_t misc = 0) {
    Op o(id);
    o.integer = integer;
    o.misc_index = misc;
    return Expression(o, std::move(args));
}
/// a + b + ... with `count` distinct variables as terms.
Expression long_sum(int count) {
    // One flat add node with count children var(0) to var(count - 1), for example count 3 gives
    // add(x, y, z).
    std::vector<Expression> terms;
    for (int i = 0; i < count; ++i) terms.push_back(var(i));
    return add(std::move(terms));
}

/// Inputs x, y, z, each its own raw variable; history up to `depth` rows.
Context xyz_context(std::int32_t depth = 5) {
    // Depth 0 means no history; the collapsing cases read windows and delays against the depth
    // given here, 5 by default.
    Context ctx;
    ctx.variable_names = {"x", "y", "z"};
    ctx.num_inputs = 3;
    ctx.allowed_raw_vars = {0, 1, 2};
    ctx.set_history(depth, 3);
    return ctx;
}

// Ten significant digits are enough for failure messages, the only place this text is used.
std::string text(const Expression& e) { return print_plain(e, xyz_context(), "%.10g"); }

/// Equality with both trees in the failure message.
void expect_tree(const Expression& got, const Expression& want) {
    EXPECT_TRUE(got == want) << "got  " << text(got) << "\nwant " << text(want);
}

// ---- Mutator walk ---------------------------------------------------------------

/// Records the walk and turns every variable into the constant of its index.
class Recording_mutator : public Expression_mutator {
public:
    std::string trace;
    // Called on the way down; returning false refuses the node, and the trace shows that a refused
    // node gets no leave call and its arguments are neither visited nor left.
    bool visit(const Expression& e) override {
        trace += "v" + std::to_string(e.op.id) + " ";
        return e.op.id != op::sin;  // sin's argument is skipped
    }
    void leave(Expression& e) override {
        trace += "l" + std::to_string(e.op.id) + " ";
        // Done in leave, after the children, so each variable becomes the constant of its own
        // number: z becomes 2 and x becomes 0.
        if (e.op.id == op::variable) e = c(e.op.x_index);
    }
};

TEST(Expression_mutator, VisitsDownLeavesUpAndSkipsRefusedSubtrees) {
    Expression e = add({x(), sin(y()), mul({z(), x()})});
    Recording_mutator m;
    apply_mutator(e, m);
    // Ids as traced: add 3, variable 2, sin 7, multiply 5. The walk visits add, visits and leaves
    // x, visits sin with no l7 and nothing below it, then goes into the product and leaves add
    // last.
    EXPECT_EQ(m.trace, "v3 v2 l2 v7 v5 v2 l2 v2 l2 l5 l3 ");
    // y under the refused sin keeps its variable form, while the variables elsewhere become
    // constants.
    expect_tree(e, add({c(0), sin(y()), mul({c(2), c(0)})}));
}

/// Replaces each negate by negate(negate(its argument)): the new nodes must
/// not be walked again, or the walk would never end.
class Doubling_mutator : public Expression_mutator {
public:
    // Counts leave calls, which shows whether the replacement nodes were walked.
    int leaves = 0;
    void leave(Expression& e) override {
        ++leaves;
        // The argument is moved into the new inner negate, so x is reused rather than copied.
        if (e.op.id == op::negate) e = make_negate(make_negate(std::move(e.args[0])));
    }
};

TEST(Expression_mutator, ReplacedArgumentsAreNotWalkedAgain) {
    Expression e = make_negate(x());
    Doubling_mutator m;
    apply_mutator(e, m);
    // One leave for x and one for the original negate; the two negates put in its place are not
    // left, so the count stays at 2.
    EXPECT_EQ(m.leaves, 2);
    expect_tree(e, make_negate(make_negate(x())));
}

TEST(Expression_mutator, DeepChainWalksWithoutRecursion) {
    Expression e = x();
    // 200000 negates over x, so a walk that matches each node to its own leave call must report
    // 200001 leaves.
    for (int i = 0; i < 200000; ++i) e = make_negate(std::move(e));
    Doubling_mutator m;
    apply_mutator(e, m);
    EXPECT_EQ(m.leaves, 200001);
}

// ---- Integer powers ---------------------------------------------------------------

TEST(Rewrite, IntegerPowersBecomeProducts) {
    // Expected product for exponent 64, the largest that expands; the case for 65 stays a power.
    std::vector<Expression> x64(64, x());
    const struct {
        const char* what;
        Expression in, want;
        bool changed;
    } cases[] = {
        {"constant 2", pow(x(), c(2.0)), mul({x(), x()}), true},
        {"integer 3", pow(x(), n(3)), mul({x(), x(), x()}), true},
        {"base is a subtree", pow(sin(y()), n(2)), mul({sin(y()), sin(y())}), true},
        {"inside a call", sin(pow(x(), n(2))), sin(mul({x(), x()})), true},
        {"bottom-up", pow(pow(x(), n(2)), n(2)), mul({mul({x(), x()}), mul({x(), x()})}), true},
        {"exponent 1 is the base", pow(x(), n(1)), x(), true},
        {"64 copies", pow(x(), c(64)), mul(x64), true},
        {"2.5", pow(x(), c(2.5)), pow(x(), c(2.5)), false},
        {"variable exponent", pow(x(), y()), pow(x(), y()), false},
        {"0", pow(x(), n(0)), pow(x(), n(0)), false},
        {"-2", pow(x(), c(-2)), pow(x(), c(-2)), false},
        {"65", pow(x(), n(65)), pow(x(), n(65)), false},
        {"1e300", pow(x(), c(1e300)), pow(x(), c(1e300)), false},
        {"NaN", pow(x(), c(nan_)), pow(x(), c(nan_)), false},
        {"three arguments", node(op::pow, {x(), n(2), n(2)}), node(op::pow, {x(), n(2), n(2)}), false},
        {"exponent with arguments", pow(x(), Expression(Op::make_integer(2), {y()})),
         pow(x(), Expression(Op::make_integer(2), {y()})), false},
    };
    // Each case works on its own copy, so the shared table stays unchanged between iterations.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression e = k.in;
        EXPECT_EQ(expand_integer_powers(e), k.changed);
        expect_tree(e, k.want);
    }
}

// Worked count: pow(x, 64) becomes a product of 64 copies of x, 65 nodes; the next pow becomes a
// product of 64 copies of that, 64 * 65 + 1 = 4161 nodes. A third level would need 64 * 4161 + 1
// nodes, so it stays a power.
TEST(Rewrite, NestedPowersStopGrowingAtTheNodeBound) {
    Expression e = pow(pow(pow(pow(x(), n(64)), n(64)), n(64)), n(64));
    EXPECT_TRUE(expand_integer_powers(e));
    // Two levels fit (64 * 65 + 1 nodes); the third would not and stays a power.
    EXPECT_EQ(e.op.id, op::pow);
    EXPECT_EQ(e.args[0].op.id, op::pow);
    EXPECT_EQ(e.args[0].args[0].op.id, op::multiply);
    EXPECT_EQ(e.args[0].args[0].node_count(), 64u * 65u + 1u);
    // The 4 extra nodes are the two remaining pow nodes and their two integer exponents; the
    // expanded product itself stays within the bound.
    EXPECT_LE(e.node_count(), max_expanded_power_nodes + 4);
}

// ---- Nesting and flattening ----------------------------------------------------------------

TEST(Rewrite, NestingMakesChainsBinaryFromTheLeft) {
    const Expression a = var(0), b = var(1), cc = var(2), d = var(3);
    // Infix chains of three or more arguments become left-leaning binary chains, as in ((a + b) +
    // c) + d; max and function calls keep all their arguments.
    const struct {
        const char* what;
        Expression in, want;
        bool changed;
    } cases[] = {
        {"add of three", add({a, b, cc}), add({add({a, b}), cc}), true},
        {"add of four", add({a, b, cc, d}), add({add({add({a, b}), cc}), d}), true},
        {"subtract", node(op::subtract, {a, b, cc}), sub(sub(a, b), cc), true},
        {"divide", node(op::divide, {a, b, cc}), div(div(a, b), cc), true},
        {"pow", node(op::pow, {a, b, cc}), pow(pow(a, b), cc), true},
        {"equation", node(op::equation_equal, {a, b, cc}), eq(eq(a, b), cc), true},
        {"inside a call", sin(mul({a, b, cc})), sin(mul({mul({a, b}), cc})), true},
        {"inside a chain", add({a, b, mul({cc, d, a})}), add({add({a, b}), mul({mul({cc, d}), a})}), true},
        {"binary already", add({a, b}), add({a, b}), false},
        {"max is neither infix nor commutative", node(op::max, {a, b, cc}), node(op::max, {a, b, cc}), false},
        {"function call", f({a, b, cc}), f({a, b, cc}), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression e = k.in;
        EXPECT_EQ(nest_binary(e), k.changed);
        expect_tree(e, k.want);
    }
}

TEST(Rewrite, FlatteningMergesSumsAndProducts) {
    const Expression a = var(0), b = var(1), cc = var(2), d = var(3), e5 = var(4);
    const struct {
        const char* what;
        Expression in, want;
        bool changed;
    } cases[] = {
        {"two products", mul({mul({a, b}), mul({cc, d})}), mul({a, b, cc, d}), true},
        {"left chain", add({add({add({a, b}), cc}), d}), add({a, b, cc, d}), true},
        {"right chain", add({a, add({b, add({cc, d})})}), add({a, b, cc, d}), true},
        {"mixed", add({mul({mul({a, b}), cc}), add({d, e5})}), add({mul({a, b, cc}), d, e5}), true},
        {"below a call", add({a, sin(add({add({b, cc}), d}))}), add({a, sin(add({b, cc, d}))}), true},
        {"product inside a sum inside a product", mul({add({mul({a, b}), cc}), d}),
         mul({add({mul({a, b}), cc}), d}), false},
        {"different operators", add({mul({a, b}), cc}), add({mul({a, b}), cc}), false},
        {"subtract is not merged", sub(sub(a, b), cc), sub(sub(a, b), cc), false},
        {"equation of three", node(op::equation_equal, {a, b, cc}), eq(eq(a, b), cc), true},
        {"equation of four splits once", node(op::equation_equal, {a, b, cc, d}),
         eq(node(op::equation_equal, {a, b, cc}), d), true},
        {"equation of two", eq(add({add({a, b}), cc}), d), eq(add({a, b, cc}), d), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression e = k.in;
        EXPECT_EQ(flatten(e), k.changed);
        expect_tree(e, k.want);
    }
}

/// Random trees whose sums and products are already flat.
Expression random_flat(std::mt19937& rng, int depth, op::OP_ID parent = op::constant) {
    std::uniform_int_distribution<int> pick(0, 5);
    // depth 1 or less forces a leaf; otherwise choices 0 and 1 give a variable, 2 a sin, and 3, 4
    // and 5 an add, a multiply or a subtract of 2 to 5 arguments.
    const int choice = depth <= 1 ? 0 : pick(rng);
    if (choice <= 1) return var(pick(rng) % 3);
    if (choice == 2) return sin(random_flat(rng, depth - 1));
    const op::OP_ID id = choice == 3 ? op::add : choice == 4 ? op::multiply : op::subtract;
    if (id == parent) return var(0);
    std::vector<Expression> args;
    const int count = 2 + pick(rng) % 4;
    for (int i = 0; i < count; ++i) args.push_back(random_flat(rng, depth - 1, id));
    return node(id, std::move(args));
}

TEST(Rewrite, NestingThenFlatteningGivesBackTheFlatForm) {
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        const Expression flat = random_flat(rng, 5);
        Expression e = flat;
        nest_binary(e);
        flatten(e);
        // Nested subtracts stay nested; everything else comes back.
        Expression want = flat;
        nest_binary(want);
        flatten(want);
        if (!flat.contains_id(op::subtract)) expect_tree(e, flat);
        expect_tree(e, want);
        Expression again = e;
        // After one flatten, a second one finds nothing to merge.
        EXPECT_FALSE(flatten(again));
    }
}

TEST(Rewrite, LongSumsNestAndFlattenBack) {
    const Expression flat = long_sum(5000);
    Expression e = flat;
    EXPECT_TRUE(nest_binary(e));
    // Nesting 5000 terms gives 4999 add nodes in a left chain above the last leaf: 4999 adds plus
    // one variable make depth 5000.
    EXPECT_EQ(e.depth(), 5000u);
    EXPECT_TRUE(flatten(e));
    expect_tree(e, flat);
}

// ---- Additive terms ---------------------------------------------------------------

TEST(Rewrite, AdditiveTermsDropSigns) {
    // additive_terms splits through add, subtract and negate and returns the terms left to right
    // without their signs; products, leaves and sums below a call each count as a single term.
    const struct {
        const char* what;
        Expression in;
        std::vector<Expression> want;
    } cases[] = {
        {"negated difference", add({x(), make_negate(sub(y(), z()))}), {x(), y(), z()}},
        {"product is one term", mul({x(), y()}), {mul({x(), y()})}},
        {"difference with a product", sub(x(), mul({y(), z()})), {x(), mul({y(), z()})}},
        {"leaf", x(), {x()}},
        {"terms in order", add({sin(x()), sub(add({y(), z()}), x()), c(2)}), {sin(x()), y(), z(), x(), c(2)}},
        {"sum below a call is one term", sin(add({x(), y()})), {sin(add({x(), y()}))}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<Expression> got = additive_terms(k.in);
        ASSERT_EQ(got.size(), k.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) expect_tree(got[i], k.want[i]);
    }
}

TEST(Rewrite, AdditiveTermsRoundTripThroughFlatAndNestedSums) {
    const Expression flat = add({mul({x(), y()}), sin(z()), c(3), mul({z(), z()})});
    const std::vector<Expression> terms = additive_terms(flat);
    // Adding the terms of a flat sum rebuilds the same sum, and the nested form of that sum yields
    // the same terms in the same order.
    expect_tree(add(terms), flat);
    Expression nested = flat;
    nest_binary(nested);
    const std::vector<Expression> nested_terms = additive_terms(nested);
    ASSERT_EQ(nested_terms.size(), terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) expect_tree(nested_terms[i], terms[i]);
    flatten(nested);
    expect_tree(nested, flat);

    // A nested sum of 5,000 terms gives its terms back in order.
    Expression chain = long_sum(5000);
    nest_binary(chain);
    const std::vector<Expression> many = additive_terms(chain);
    ASSERT_EQ(many.size(), 5000u);
    // Spot checks terms 0, 999, 1998, 2997, 3996 and 4995 of the nested chain.
    for (int i = 0; i < 5000; i += 999) expect_tree(many[std::size_t(i)], var(i));
}

// ---- History collapsing -----------------------------------------------------------

TEST(Rewrite, HistoryCollapsingRemovesWindowsThatDoNothing) {
    const Context ctx = xyz_context(5);
    const Expression x_plus_1 = add({x(), n(1)});
    // Delays in expression form, whose argument is any formula and whose integer is the number of
    // rows back.
    const auto delay = [](Expression e, std::int32_t rows) { return history(op::delay_expr, {std::move(e)}, rows); };
    const struct {
        const char* what;
        Expression in, want;
        bool changed;
    } cases[] = {
        {"sma of window 1", history(op::sma_expr, {sin(x())}, 1), sin(x()), true},
        {"smm of window -1", history(op::smm_expr, {x()}, -1), x(), true},
        {"mma of window 1", history(op::mma_expr, {x()}, 1), x(), true},
        {"wma of window 0 is NaN", history(op::wma_expr, {x()}, 0), history(op::wma_expr, {x()}, 0), false},
        // The evaluator looks back six rows whatever the history depth.
        {"mma of window 6", history(op::mma_expr, {x()}, 6), history(op::mma_expr, {x()}, 6), false},
        {"sma of window 2", history(op::sma_expr, {x()}, 2), history(op::sma_expr, {x()}, 2), false},
        {"raw sma of y, window 1", history(op::sma_raw, {}, 1, 1), y(), true},
        {"raw smm of z, window 7 wraps to 1", history(op::smm_raw, {}, 7, 2), z(), true},
        // Read pointwise, a raw mma over one row is 0.999 times the value.
        {"raw mma, window 1", history(op::mma_raw, {}, 1, 2), history(op::mma_raw, {}, 1, 2), false},
        {"raw wma, window 2", history(op::wma_raw, {}, 2, 1), history(op::wma_raw, {}, 2, 1), false},
        {"raw delay, window 0", history(op::delay_raw, {}, 0, 0), x(), true},
        {"raw delay, window 6 wraps to 0", history(op::delay_raw, {}, 6, 0), x(), true},
        {"raw delay, window 1", history(op::delay_raw, {}, 1, 0), history(op::delay_raw, {}, 1, 0), false},
        {"delay of 0", delay(sin(x()), 0), sin(x()), true},
        {"delay of 6", delay(sin(x()), 6), delay(sin(x()), 6), false},
        {"delay over a raw delay", delay(history(op::delay_raw, {}, 1, 0), 2), delay(x(), 3), true},
        {"delay over a raw delay, window wrapped", delay(history(op::delay_raw, {}, 7, 0), 2), delay(x(), 3),
         true},
        {"delay over a delay", delay(delay(sin(y()), 2), 3), delay(sin(y()), 5), true},
        {"three delays", delay(delay(delay(x(), 1), 1), 1), delay(x(), 3), true},
        {"zero delay over a delay", delay(delay(x(), 2), 0), delay(x(), 2), true},
        // Seven rows back in all: no single delay the printers write says so.
        {"delays past the depth", delay(delay(delay(x_plus_1, 3), 3), 1), delay(delay(x_plus_1, 3), 4), true},
        {"delays that cancel", delay(delay(x(), 7), -2), delay(x(), 5), true},
        {"delays summing below 0", delay(delay(x(), 2), -3), delay(delay(x(), 2), -3), false},
        {"delay of a formula", delay(sin(x()), 2), delay(sin(x()), 2), false},
        // Below a window a raw node is read in its expression form, which
        // for mma differs from the pointwise read.
        {"window over a raw mma", history(op::sma_expr, {history(op::mma_raw, {}, 3, 0)}, 1),
         history(op::sma_expr, {history(op::mma_raw, {}, 3, 0)}, 1), false},
        {"zero delay over a raw window", delay(add({history(op::wma_raw, {}, 2, 1), x()}), 0),
         delay(add({history(op::wma_raw, {}, 2, 1), x()}), 0), false},
        {"zero delay over a window of a raw node", delay(history(op::sma_expr, {history(op::mma_raw, {}, 3, 0)}, 2), 0),
         history(op::sma_expr, {history(op::mma_raw, {}, 3, 0)}, 2), true},
        {"below other nodes", add({history(op::sma_expr, {x()}, 1), history(op::delay_raw, {}, 0, 1)}),
         add({x(), y()}), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression e = k.in;
        EXPECT_EQ(collapse_history(e, ctx), k.changed);
        expect_tree(e, k.want);
    }
}

TEST(Rewrite, HistoryCollapsingEdgesOfTheContext) {
    // Without history raw-variable nodes are NaN and stay; expression forms
    // still look back by their stored integers.
    {
        // At depth 0 neither raw node changes, while the expression-form delay of 3 stays as it
        // is.
        const Expression e0 = add({history(op::delay_expr, {x()}, 3), history(op::sma_raw, {}, 1, 1),
                                   history(op::delay_raw, {}, 0, 1)});
        Expression e = e0;
        EXPECT_FALSE(collapse_history(e, xyz_context(0)));
        expect_tree(e, e0);
        // Delays of 1 and -1 sum to 0, so the pair disappears even without history.
        Expression cancelling = history(op::delay_expr, {history(op::delay_expr, {x()}, 1)}, -1);
        EXPECT_TRUE(collapse_history(cancelling, xyz_context(0)));
        expect_tree(cancelling, x());
    }
    // A raw variable that does not come in as the input of its own number is
    // read from another column than that input's variable: it stays.
    for (const std::vector<std::int32_t>& raw : {std::vector<std::int32_t>{0, 1, 1}, {1, 0, 2}}) {
        // With {0, 1, 1}, raw variable 0 is input 0 but raw 2 is input 1; with {1, 0, 2} only raw
        // 2 is its own input. Only the nodes whose raw variable is its own input collapse.
        Context ctx = xyz_context(5);
        ctx.allowed_raw_vars = raw;
        const Expression e0 = add({history(op::delay_raw, {}, 0, 0), history(op::delay_raw, {}, 0, 2),
                                   history(op::delay_expr, {history(op::delay_raw, {}, 1, 0)}, 1)});
        Expression e = e0;
        // The changed flag is not checked here because both contexts change something.
        collapse_history(e, ctx);
        if (raw[0] == 0) {
            // Raw 0 becomes x and the delay over its raw delay merges 1 + 1 into 2; raw 2 stays
            // because it reads input 1.
            expect_tree(e, add({x(), history(op::delay_raw, {}, 0, 2), history(op::delay_expr, {x()}, 2)}));
        } else {
            expect_tree(e, add({history(op::delay_raw, {}, 0, 0), z(), e0.args[2]}));
        }
    }
    // Sums beyond 32 bits, or past what a window can say, are not merged.
    {
        // Depth 2147483646, one below the 32-bit maximum, so that the limit on merged delays and
        // the 32-bit range can both be reached.
        const Context wide = xyz_context(2147483646);
        // 2147483646 + 1 fits in 32 bits but is past the depth, so it stays unmerged; 2000000000
        // twice would not fit in 32 bits at all.
        const Expression edge = history(op::delay_expr, {history(op::delay_expr, {x()}, 2147483646)}, 1);
        Expression e = edge;
        EXPECT_FALSE(collapse_history(e, wide));
        expect_tree(e, edge);
        const Expression over = history(op::delay_expr, {history(op::delay_raw, {}, 2000000000, 0)}, 2000000000);
        e = over;
        EXPECT_FALSE(collapse_history(e, wide));
        expect_tree(e, over);
        const Expression fits = history(op::delay_expr, {history(op::delay_expr, {x()}, 2147483645)}, 1);
        e = fits;
        EXPECT_TRUE(collapse_history(e, wide));
        expect_tree(e, history(op::delay_expr, {x()}, 2147483646));
    }
}

// ---- Isolating the function call -------------------------------------------------------

TEST(Rewrite, IsolatesTheFunctionCall) {
    // Isolation peels operators from the right side onto the left by their inverses, so y = 2*f(x)
    // + 1 gives (y - 1) / 2 = f(x). sin is dropped rather than inverted, and a call on the left is
    // first swapped to the right.
    const struct {
        const char* what;
        Expression equation, left, right;
    } cases[] = {
        {"y = f(x)", eq(y(), f({x()})), y(), f({x()})},
        {"f(x) = y is swapped", eq(f({x()}), y()), y(), f({x()})},
        {"log(y) = f(x)", eq(make_log(y()), f({x()})), make_log(y()), f({x()})},
        {"y = 2*f(x) + 1", eq(y(), add({mul({n(2), f({x()})}), n(1)})), div(sub(y(), n(1)), n(2)), f({x()})},
        {"y = f(x)/x", eq(y(), div(f({x()}), x())), mul({y(), x()}), f({x()})},
        {"y = x + f(x, z)", eq(y(), add({x(), f({x(), z()})})), sub(y(), x()), f({x(), z()})},
        {"y = f(x) - 3", eq(y(), sub(f({x()}), n(3))), add({y(), n(3)}), f({x()})},
        {"y = 3 - f(x)", eq(y(), sub(n(3), f({x()}))), sub(n(3), y()), f({x()})},
        {"y = 2/f(x)", eq(y(), div(n(2), f({x()}))), div(n(2), y()), f({x()})},
        {"y = -f(x)", eq(y(), make_negate(f({x()}))), make_negate(y()), f({x()})},
        {"y = exp(f(x))", eq(y(), make_exp(f({x()}))), make_log(y()), f({x()})},
        {"y = log(f(x))", eq(y(), make_log(f({x()}))), make_exp(y()), f({x()})},
        {"y = sin(f(x)) drops sin", eq(y(), sin(f({x()}))), y(), f({x()})},
        {"sin(y) = sin(f(x))", eq(sin(y()), sin(f({x()}))), y(), f({x()})},
        // The same operator on both sides peels off only where the other
        // arguments match.
        {"x + 1 = z + f(y)", eq(add({x(), n(1)}), add({z(), f({y()})})), sub(add({x(), n(1)}), z()), f({y()})},
        {"x*2 = z*f(y)", eq(mul({x(), n(2)}), mul({z(), f({y()})})), div(mul({x(), n(2)}), z()), f({y()})},
        {"z + 1 = z + f(y)", eq(add({z(), n(1)}), add({z(), f({y()})})), n(1), f({y()})},
        {"2/x = 2/f(y)", eq(div(n(2), x()), div(n(2), f({y()}))), x(), f({y()})},
        {"x - 1 = f(y) - z", eq(sub(x(), n(1)), sub(f({y()}), z())), add({sub(x(), n(1)), z()}), f({y()})},
        {"y = x + z + f(x) is nested first", eq(y(), add({x(), z(), f({x()})})), sub(y(), add({x(), z()})),
         f({x()})},
        {"the call with most arguments wins", eq(y(), add({f({x()}), f({x(), z()})})), sub(y(), f({x()})),
         f({x(), z()})},
        {"the first call wins a tie", eq(y(), add({f({x()}), f({z()})})), sub(y(), f({z()})), f({x()})},
        {"a call without arguments never wins", eq(y(), add({f({}), f({x()})})), sub(y(), f({})), f({x()})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression left, right;
        // ASSERT stops at the first case that fails to isolate, since left and right would then
        // hold nothing to compare.
        ASSERT_TRUE(isolate_function_call(k.equation, left, right));
        expect_tree(left, k.left);
        expect_tree(right, k.right);
    }
}

TEST(Rewrite, IsolationFailsWithoutACallWithArguments) {
    const struct {
        const char* what;
        Expression equation;
    } cases[] = {
        {"y = x", eq(y(), x())},
        {"y = f()", eq(y(), f({}))},
        {"f() = y", eq(f({}), y())},
        {"y = f() + 1", eq(y(), add({f({}), n(1)}))},
        {"one side only", node(op::equation_equal, {f({x()})})},
        {"three sides", node(op::equation_equal, {y(), f({x()}), z()})},
        {"malformed add", eq(y(), node(op::add, {f({x()})}))},
        {"malformed subtract", eq(y(), node(op::subtract, {f({x()})}))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression left, right;
        EXPECT_FALSE(isolate_function_call(k.equation, left, right));
    }
}

TEST(Rewrite, IsolationThroughDeepAndWideSides) {
    // y = sin(sin(...f(x))) a thousand levels down.
    Expression deep = f({x()});
    // A thousand nested sins, each dropped on the way down, leave y = f(x).
    for (int i = 0; i < 1000; ++i) deep = sin(std::move(deep));
    Expression left, right;
    ASSERT_TRUE(isolate_function_call(eq(y(), std::move(deep)), left, right));
    expect_tree(left, y());
    expect_tree(right, f({x()}));

    // y = f(x) + x1 + ... + x4999 and y = x0 + ... + x4998 + f(x): the call
    // sits at the bottom or at the top of the nested chain.
    for (const bool call_first : {true, false}) {
        SCOPED_TRACE(call_first ? "call first" : "call last");
        Expression wide = long_sum(5000);
        // Puts the call at term 0 or term 4999 of the flat sum; the other 4999 terms must all move
        // to the left side.
        wide.args[call_first ? 0 : 4999] = f({x()});
        const Expression equation = eq(y(), std::move(wide));
        ASSERT_TRUE(isolate_function_call(equation, left, right));
        expect_tree(right, f({x()}));
        // Either way the left side is y minus the moved terms, and that subtract sits at the top.
        EXPECT_EQ(left.op.id, op::subtract);
        // Either way the moved terms form one chain as deep as the sum.
        EXPECT_EQ(left.depth(), 5000u);
    }
}

// ---- Denormalising ------------------------------------------------------------------

TEST(Rewrite, DenormalizingANode) {
    // Denormalising turns a node e into (e - offset) / scale, with offset and scale read as
    // formula texts through the context, which is how z in a scale text becomes a variable.
    const Context ctx = xyz_context();
    const Expression raw_delay = history(op::delay_raw, {}, 2, 0);
    const struct {
        const char* what;
        Expression in;
        const char *offset, *scale;
        Expression want;
    } cases[] = {
        {"offset 2, scale 4", x(), "2", "4", div(sub(x(), n(2)), n(4))},
        {"offset 0, scale 1", x(), "0", "1", x()},
        {"offset 0.0, scale 1.0", x(), "0.0", "1.0", x()},
        {"offset only", y(), "1.5", "1", sub(y(), c(1.5))},
        {"scale only", y(), "0", "0.25", div(y(), c(0.25))},
        {"scale in terms of a variable", x(), "0", "z", div(x(), z())},
        {"raw-variable history node", raw_delay, "2", "4", div(sub(raw_delay, n(2)), n(4))},
        {"unreadable texts give NaN", x(), "abc(", "4", div(sub(x(), c(nan_)), n(4))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Expression e = k.in;
        // The node is rewritten in place; raw history nodes are wrapped like any other node.
        denormalize_node(e, k.offset, k.scale, ctx);
        expect_tree(e, k.want);
    }
}

}  // namespace
