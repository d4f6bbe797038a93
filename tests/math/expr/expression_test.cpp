/*
 * Tests the expression tree and its Op records: the rules of equality, the builders, cost taken
 * from a Context, the counting and search helpers, visitors, variable substitution, freeing very
 * deep trees, and text and XML archive round trips, including the refusal of input that is too
 * deep or damaged. Small helpers make variable leaves, raw-history ops and a filled-in Context,
 * and each test adjusts these as it needs. The archive tests compare exact text bytes, so the
 * field order and class-info prefixes are fixed by the expected strings.
 */
#include "math/expr/expression.hpp"

#include <climits>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/archive.hpp"
#include "math/expr/context.hpp"
#include "math/expr/expression_visitor.hpp"

namespace {

using namespace math;

// Op equality counts NaN as equal to NaN, unlike double ==, so these constants test that case.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Shorthand for the variable leaf of input i; the tests also pass negative indexes and indexes
// past num_inputs on purpose.
Expression x(int i) { return make_variable(i); }

// Sets only the two fields the raw-history cases vary: the cases treat integer as the window and
// misc_index as the variable.
Op raw_history(op::OP_ID id, int misc_index, int integer) {
    Op o(id);
    o.misc_index = misc_index;
    o.integer = integer;
    return o;
}

// Builds a Context with one name per input, the default cost for every id below op_count, and
// input i mapped to raw variable i; num_raw_variables keeps its default.
Context default_context(int inputs) {
    Context c;
    for (int i = 0; i < inputs; ++i) c.variable_names.push_back("x" + std::to_string(i));
    c.num_inputs = inputs;
    for (int id = 0; id < op::op_count; ++id)
        c.op_complexities[static_cast<std::size_t>(id)] = op::default_complexity(id);
    for (int i = 0; i < inputs; ++i) c.allowed_raw_vars.push_back(i);
    return c;
}

// An Op compares only the fields its id uses: constants by real (NaN equals NaN, +0 equals -0, inf
// and -inf differ), integers by integer, variables by x_index, raw delays by both window and
// variable, custom slots by misc_index; delay_expr ignores misc, and add or an unknown id compares
// by id alone.
TEST(Op_record, EqualityLooksOnlyAtTheFieldsTheIdUses) {
    // Overwrites all four payload fields, so a case can set fields that its id ignores and show
    // they do not count.
    auto with = [](Op o, double real, int integer, int x_index, int misc) {
        o.real = real;
        o.integer = integer;
        o.x_index = x_index;
        o.misc_index = misc;
        return o;
    };
    const struct {
        const char* what;
        Op a, b;
        bool equal;
    } cases[] = {
        {"constants 0.1", Op::make_constant(0.1), Op::make_constant(0.1), true},
        {"constant NaN", Op::make_constant(nan_), Op::make_constant(nan_), true},
        {"constant NaN and 0", Op::make_constant(nan_), Op::make_constant(0), false},
        {"constant +0 and -0", Op::make_constant(0.0), Op::make_constant(-0.0), true},
        {"constant inf", Op::make_constant(inf), Op::make_constant(inf), true},
        {"constant inf and -inf", Op::make_constant(inf), Op::make_constant(-inf), false},
        {"integer 2 and constant 2", Op::make_integer(2), Op::make_constant(2), false},
        {"constant ignores integer", with(Op(op::constant), 1, 5, 6, 7), with(Op(op::constant), 1, 0, 0, 0), true},
        {"integer ignores real", with(Op(op::integer), 1, 3, 0, 0), with(Op(op::integer), 2, 3, 9, 9), true},
        {"integers differ", Op::make_integer(3), Op::make_integer(4), false},
        {"variables differ", Op::make_variable(0), Op::make_variable(1), false},
        {"variable ignores real", with(Op(op::variable), 1, 0, 2, 0), with(Op(op::variable), 2, 0, 2, 0), true},
        {"add ignores every field", with(Op(op::add), 1, 2, 3, 4), Op(op::add), true},
        {"f_ by function", Op::make_function(0), Op::make_function(1), false},
        {"delay raw window", raw_history(op::delay_raw, 1, 2), raw_history(op::delay_raw, 1, 3), false},
        {"delay raw variable", raw_history(op::delay_raw, 1, 2), raw_history(op::delay_raw, 0, 2), false},
        {"delay expr ignores misc", raw_history(op::delay_expr, 1, 2), raw_history(op::delay_expr, 0, 2), true},
        {"custom slot", with(Op(op::custom1_), 0, 0, 0, 1), with(Op(op::custom1_), 0, 0, 0, 2), false},
        {"unknown ids by id alone", with(Op(static_cast<op::OP_ID>(99)), 1, 2, 3, 4),
         Op(static_cast<op::OP_ID>(99)), true},
        {"different ids", Op(op::add), Op(op::multiply), false},
    };
    // Each pair is checked in both orders and through != as well, so the two operators agree and
    // equality is symmetric.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

// Trees are equal only when every node's Op is equal and the arguments match in the same order and
// number; integer 2 and constant 2 differ.
TEST(Expression_tree, EqualityIsStructural) {
    const Expression e = make_add(x(0), make_multiply(make_integer(2), x(1)));
    EXPECT_EQ(e, make_add(x(0), make_multiply(make_integer(2), x(1))));
    EXPECT_NE(e, make_add(make_multiply(make_integer(2), x(1)), x(0)));  // order matters
    EXPECT_NE(e, make_add(x(0), make_multiply(make_constant(2), x(1))));
    // If the copy shared its argument list with e, pushing onto it would leave the two equal, so
    // this also shows the copy is separate.
    Expression three = e;
    three.args.push_back(x(2));
    EXPECT_NE(e, three);
    EXPECT_EQ(make_constant(nan_), make_constant(nan_));
}

// Each builder must give a node whose Op equals a bare Op of that id, with real left at 0 and the
// arguments in the order given.
TEST(Expression_tree, BuildersMakePlainNodes) {
    const struct {
        const char* what;
        Expression e;
        op::OP_ID id;
        std::size_t args;
    } cases[] = {
        {"negate", make_negate(x(0)), op::negate, 1},
        {"add", make_add(x(0), x(1)), op::add, 2},
        {"subtract", make_subtract(x(0), x(1)), op::subtract, 2},
        {"multiply", make_multiply(x(0), x(1)), op::multiply, 2},
        {"divide", make_divide(x(0), x(1)), op::divide, 2},
        {"exp", make_exp(x(0)), op::exp, 1},
        {"log", make_log(x(0)), op::log, 1},
        {"three arguments", Expression(op::if_, x(0), x(1), x(2)), op::if_, 3},
        {"bare id", Expression(op::N), op::N, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.e.op, Op(c.id));
        EXPECT_EQ(c.e.op.real, 0.0);
        EXPECT_EQ(c.e.args.size(), c.args);
        // Every case is built from x0, x1, x2 in order, so argument i must be x(i).
        for (std::size_t i = 0; i < c.e.args.size(); ++i) EXPECT_EQ(c.e.args[i], x(static_cast<int>(i)));
    }
}

// Complexity adds one table entry per node. For add(x, sin(x)) under the defaults: add 1 + x 1 +
// sin 3 + x 1 = 6. A fresh Context costs 1 per node, giving 4, and any id outside the table,
// negative or unknown, costs 1.
TEST(Expression_tree, ComplexityAddsTheContextsEntries) {
    const Context defaults = default_context(1);
    const Context ones;
    Context short_table = defaults;
    // After truncation sin's cost of 3 is no longer in the table, so it falls back to 1 and the
    // total drops to 4.
    short_table.op_complexities.resize(5);  // a table someone truncated
    const Expression e = make_add(x(0), Expression(op::sin, x(0)));
    const Expression unknown(Op(static_cast<op::OP_ID>(500)), {x(0)});
    const struct {
        const char* what;
        const Expression& e;
        const Context& c;
        double want;
    } cases[] = {
        {"add(x, sin(x)) under defaults", e, defaults, 1 + 1 + 3 + 1},
        {"a fresh context costs 1 per node", e, ones, 4},
        {"ids beyond a short table cost 1", e, short_table, 1 + 1 + 1 + 1},
        {"unknown ids cost 1", unknown, defaults, 1 + 1},
        {"negative ids cost 1", Expression(Op(static_cast<op::OP_ID>(-5))), defaults, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.e.complexity(c.c), c.want);
    }
}

// The tree is if(add(1.5, sin(f1(x0))), 3, multiply(f2(), x4)): 10 nodes, two constants (1.5 and
// the integer 3), and depth 5 along if, add, sin, f1, x0.
TEST(Expression_tree, CountsAndSearches) {
    Expression f1(Op::make_function(1), {x(0)});
    Expression f2(Op::make_function(2), {});
    const Expression e(op::if_, make_add(make_constant(1.5), Expression(op::sin, std::move(f1))),
                       make_integer(3), make_multiply(std::move(f2), x(4)));
    EXPECT_EQ(e.node_count(), 10u);
    EXPECT_EQ(e.constant_count(), 2u);
    EXPECT_TRUE(e.contains_id(op::sin));
    EXPECT_FALSE(e.contains_id(op::cos));
    EXPECT_TRUE(e.contains_f());
    ASSERT_NE(e.first_f(), nullptr);
    EXPECT_EQ(e.first_f()->op.misc_index, 1);  // pre-order: the left branch first
    EXPECT_EQ(x(0).first_f(), nullptr);
    EXPECT_TRUE(e.contains_variable(4));
    EXPECT_FALSE(e.contains_variable(2));
    // Only distinct variables below num_inputs count: with 5 inputs x0 and x4 give 2, with 4
    // inputs x4 drops out and 1 is left.
    EXPECT_EQ(e.variable_count(default_context(5)), 2);
    EXPECT_EQ(e.variable_count(default_context(4)), 1);  // x4 is beyond num_inputs
    Context huge;
    huge.num_inputs = INT_MAX;  // as a received context may claim; must not walk per input
    // The negative index x(-1) is not counted, while INT_MAX - 1 and 3 are both below num_inputs,
    // giving 2.
    EXPECT_EQ(make_add(x(-1), make_add(x(INT_MAX - 1), x(3))).variable_count(huge), 2);
    EXPECT_EQ(e.depth(), 5u);
    EXPECT_FALSE(e.uses_history());
    EXPECT_FALSE(e.all_kernel());  // f_ is not a kernel operator
    EXPECT_TRUE(make_add(x(0), make_constant(2)).all_kernel());
    // A raw-history op counts as kernel, but sma_expr over an expression does not.
    EXPECT_TRUE(Expression(raw_history(op::sma_raw, 0, 2)).all_kernel());
    EXPECT_FALSE(Expression(op::sma_expr, x(0)).all_kernel());
    EXPECT_TRUE(make_exp(Expression(op::delay_expr, x(0))).uses_history());
    EXPECT_TRUE(Expression(raw_history(op::smm_raw, 0, 2)).uses_history());
}

// A pattern matches by structural equality anywhere in the tree; a variable pattern also matches
// the raw-history node when the context maps that input to its raw variable. Here misc_index -4
// gives |-4| mod 3 = 1, and allowed_raw_vars maps both x1 and x2 to raw variable 1.
TEST(Expression_tree, ContainsSubtreeAlsoMatchesRawHistoryOfTheSameVariable) {
    Context c = default_context(3);
    c.allowed_raw_vars = {0, 1, 1};  // input 2 is derived from raw variable 1
    c.num_raw_variables = 3;
    const Expression e = make_add(make_multiply(x(0), make_integer(2)), Expression(raw_history(op::wma_raw, -4, 2)));
    const struct {
        const char* what;
        Expression p;
        bool want;
    } cases[] = {
        {"whole tree", e, true},
        {"inner subtree", make_multiply(x(0), make_integer(2)), true},
        {"leaf", make_integer(2), true},
        {"different constant", make_integer(3), false},
        {"x2 via raw variable 1 (|-4| mod 3)", x(2), true},
        {"x1 via raw variable 1", x(1), true},
        {"x0 directly", x(0), true},
        {"variable with no raw variable", x(7), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(e.contains_subtree(k.p, c), k.want);
    }
    // With no variables and no raw-history node there is nothing for x0 to match.
    EXPECT_FALSE(make_integer(1).contains_subtree(x(0), c));
}

// The result mixes plain input indexes with raw-history indexes; when every allowed_raw_vars entry
// is -1 the raw index -4 is kept as it stands.
TEST(Expression_tree, VariablesUsedMixesInputsAndRawVariables) {
    const Expression e = Expression(op::add, x(2), Expression(raw_history(op::delay_raw, -4, 1)),
                                    make_multiply(x(2), x(0)));
    Context three = default_context(3);
    Context unnumbered;
    unnumbered.allowed_raw_vars = {-1, -1};
    const struct {
        const char* what;
        const Context& c;
        std::set<int> want;
    } cases[] = {
        {"raw index |-4| mod 3", three, {0, 1, 2}},
        {"no raw numbering keeps the bare index", unnumbered, {-4, 0, 2}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(e.variables_used(k.c), k.want);
    }
    // var_finder counts each occurrence: x2 appears twice, and the raw-history node is counted
    // under index 1.
    var_finder finder(three);
    e.accept(finder);
    EXPECT_EQ(finder.counts().at(2), 2);
    EXPECT_EQ(finder.counts().at(1), 1);
}

// Visiting is pre-order; when visit returns false for sin, neither its child x0 nor its leave call
// happens, so no "-sin" shows in the trace.
TEST(Expression_tree, VisitorSeesPreOrderAndCanSkip) {
    struct Recorder : Expression_visitor {
        std::string trace;
        bool visit(const Expression& e) override {
            trace += std::string("+") + op::op_name(e.op.id);
            return e.op.id != op::sin;
        }
        void leave(const Expression& e) override { trace += std::string("-") + op::op_name(e.op.id); }
    } r;
    make_add(Expression(op::sin, x(0)), make_integer(1)).accept(r);
    EXPECT_EQ(r.trace, "+add+sin+integer-integer-add");
}

// Variable i becomes a[i] when a has that entry; x5 and x(-1) stay as they are. Inserted trees are
// not substituted again, so the x1 inside a[0] remains x1, and an empty list returns e unchanged.
TEST(Expression_tree, SubstituteVariablesIsBottomUpAndLeavesOthers) {
    const std::vector<Expression> a = {make_add(x(1), make_integer(1)), x(0)};
    const Expression e = make_multiply(make_add(x(0), x(1)), Expression(op::sin, x(5)));
    const Expression want = make_multiply(make_add(make_add(x(1), make_integer(1)), x(0)), Expression(op::sin, x(5)));
    EXPECT_EQ(e.substitute_variables(a), want);
    Expression negative = x(-1);
    EXPECT_EQ(negative.substitute_variables(a), x(-1));
    EXPECT_EQ(e.substitute_variables({}), e);
}

// Assigning a child of e to e must take the child out before the old arguments are freed, or the
// assignment would read freed nodes; the result must equal the former child.
TEST(Expression_tree, MoveAssignFromOwnChild) {
    Expression e = make_add(make_multiply(x(0), x(1)), x(2));
    e = std::move(e.args[0]);
    EXPECT_EQ(e, make_multiply(x(0), x(1)));
    Expression copy = e;
    e = e;  // self-assignment keeps the tree
    EXPECT_EQ(e, copy);
    // Copy-assigning from a node inside another tree must leave only that child.
    copy = e.args[1];
    EXPECT_EQ(copy, x(1));
}

// Wraps x0 in depth negates, giving a tree depth + 1 levels deep.
Expression chain(std::size_t depth) {
    Expression e = x(0);
    for (std::size_t i = 0; i < depth; ++i) e = make_negate(std::move(e));
    return e;
}

// A million-level chain is built, replaced and freed; the test can pass only if destruction does
// not recurse once per level.
TEST(Expression_tree, VeryDeepTreesAreFreedWithoutRecursion) {
    Expression e = chain(1000000);
    EXPECT_EQ(e.depth(), 1000001u);
    e = make_integer(1);  // drops the chain through move assignment
    Expression wide(op::add);
    // Three 300000-level chains under one node are freed when wide leaves scope.
    for (int i = 0; i < 3; ++i) wide.args.push_back(chain(300000));
    // wide and everything in it goes out of scope here
}

// ---- Archives -----------------------------------------------------------------

const char* const header = "22 serialization::archive 9 ";
const char* const zero = "0";

// The Op's fields follow in the same order as the XML test lists its elements.
TEST(Expression_archive, TextBytesOfASmallOpAndTree) {
    // Class info "0 0" (no tracking, version 0) precedes the first Op and the
    // first Expression and argument list; then the fields in order.
    EXPECT_EQ(kel::save_text(Op::make_integer(7)), std::string(header) + "0 0 1 " + zero + " 7 0 0\n");

    // After the negate node's fields comes its argument list with a count of 1, then the child in
    // the same layout, without a second class-info prefix.
    const Expression e = make_negate(x(3));
    const std::string want = std::string(header) + "0 0 0 0 9 " + zero + " 0 0 0 0 0 1 0 2 " + zero + " 0 3 0 0 0\n";
    const std::string got = kel::save_text(e);
    EXPECT_EQ(got, want);

    // Loading the hand-written bytes must give the same tree, so the expected text is a real
    // format and not only consistent with itself.
    Expression back;
    kel::load_text(want, back);
    EXPECT_EQ(back, e);
}

// Each Op field is its own named element, and the argument list is written as args with a count
// and item entries.
TEST(Expression_archive, XmlElementNames) {
    const std::string xml = kel::save_xml("e", make_negate(x(3)));
    for (const char* element : {"<op ", "<id>9</id>", "<real>", "<integer>0</integer>", "<x_index>3</x_index>",
                                "<misc_index>0</misc_index>", "<args ", "<count>1</count>", "<item>"}) {
        EXPECT_NE(xml.find(element), std::string::npos) << element;
    }
}

// The cases cover special reals (NaN, both infinities, -0, denormal, max), extreme integers, an
// unknown id and a chain one level short of the archive depth limit.
TEST(Expression_archive, RoundTripsInBothArchiveKinds) {
    Op odd = raw_history(op::mma_raw, INT_MIN, INT_MAX);
    odd.real = -inf;  // unused fields survive too
    Expression f(Op::make_function(2), {x(0), make_constant(std::numeric_limits<double>::denorm_min())});
    const Expression cases[] = {
        make_constant(nan_),
        make_constant(inf),
        make_constant(-inf),
        make_constant(-0.0),
        make_constant(0.1),
        make_constant(std::numeric_limits<double>::max()),
        make_integer(INT_MIN),
        Expression(odd),
        Expression(op::add, make_constant(nan_), make_constant(-inf), std::move(f)),
        Expression(Op(static_cast<op::OP_ID>(1000)), {x(1)}),
        chain(Expression::max_archive_depth - 1),
    };
    for (const Expression& e : cases) {
        // The node count tells which case failed.
        SCOPED_TRACE(e.node_count());
        Expression from_text, from_xml;
        kel::load_text(kel::save_text(e), from_text);
        kel::load_xml(kel::save_xml("expression", e), "expression", from_xml);
        for (const Expression* back : {&from_text, &from_xml}) {
            EXPECT_EQ(*back, e);
            // Field by field, beyond what equality compares.
            EXPECT_EQ(back->op.integer, e.op.integer);
            EXPECT_EQ(back->op.x_index, e.op.x_index);
            EXPECT_EQ(back->op.misc_index, e.op.misc_index);
            // Equality treats -0 and +0 as equal, so signbit is what checks the sign of zero
            // survived.
            EXPECT_EQ(std::signbit(back->op.real), std::signbit(e.op.real));
            // NaN never equals itself under double ==, hence the isnan branch.
            EXPECT_TRUE(back->op.real == e.op.real || (std::isnan(back->op.real) && std::isnan(e.op.real)));
        }
    }
}

// Ids are drawn from -2 to op_count + 2 inclusive, so invalid ids appear, and x_index falls in
// -1..5. Each node gets 0 to 3 children while depth is above 0, so a tree has at most depth + 1
// levels.
Expression random_tree(std::mt19937& rng, int depth) {
    const double reals[] = {0.0, -0.0, 0.1, -1e300, 5e-324, nan_, inf, -inf, 3.141592653589793};
    Op o(static_cast<op::OP_ID>(std::uniform_int_distribution<int>(-2, op::op_count + 2)(rng)));
    o.real = reals[rng() % std::size(reals)];
    o.integer = static_cast<std::int32_t>(rng());
    o.x_index = static_cast<std::int32_t>(rng() % 7) - 1;
    o.misc_index = static_cast<std::int32_t>(rng());
    Expression e(o);
    const int children = depth > 0 ? static_cast<int>(rng() % 4) : 0;
    for (int i = 0; i < children; ++i) e.args.push_back(random_tree(rng, depth - 1));
    return e;
}

TEST(Expression_archive, RandomTreesSurviveBothArchiveKinds) {
    // A fixed seed makes any failure repeatable.
    std::mt19937 rng(20261212);
    for (int i = 0; i < 200; ++i) {
        const Expression e = random_tree(rng, 6);
        Expression from_text, from_xml;
        kel::load_text(kel::save_text(e), from_text);
        kel::load_xml(kel::save_xml("expression", e), "expression", from_xml);
        ASSERT_EQ(from_text, e) << i;
        ASSERT_EQ(from_xml, e) << i;
        // Saving again gives the same bytes: unused fields travel too.
        EXPECT_EQ(kel::save_text(from_text), kel::save_text(e));
    }
}

// A text archive of a negate chain `depth` levels deep over x0.
std::string chain_archive(std::size_t depth) {
    // Only the first node carries the full class-info prefix; each deeper negate is appended in
    // the shorter form, and the x0 leaf closes the chain, so the tree is depth + 1 levels deep.
    const std::string node = std::string("9 ") + zero + " 0 0 0 ";
    std::string text = std::string(header) + "0 0 0 0 " + node + "0 0 1 0 ";
    for (std::size_t i = 1; i < depth; ++i) text += node + "1 0 ";
    text += std::string("2 ") + zero + " 0 0 0 0 0";
    return text;
}

// A chain of max_archive_depth - 1 negates loads and is exactly max_archive_depth deep; one more
// level, or far more, must throw length_error instead of recursing.
TEST(Expression_archive, DeepArchivesAreRefusedNotAStackOverflow) {
    Expression ok;
    kel::load_text(chain_archive(Expression::max_archive_depth - 1), ok);
    EXPECT_EQ(ok.depth(), Expression::max_archive_depth);
    EXPECT_EQ(ok, chain(Expression::max_archive_depth - 1));

    for (std::size_t depth : {Expression::max_archive_depth, std::size_t(100000)}) {
        SCOPED_TRACE(depth);
        Expression e;
        EXPECT_THROW(kel::load_text(chain_archive(depth), e), std::length_error);
    }
    // The thread's depth count is back to zero after a refusal.
    Expression again;
    kel::load_text(chain_archive(Expression::max_archive_depth - 1), again);
    EXPECT_EQ(again, ok);
}

TEST(Expression_archive, FalseCountsEndInAReadErrorNotAnAllocation) {
    // The archive claims 50,000,000 arguments but none follow; the load must throw.
    const std::string text = std::string(header) + "0 0 0 0 3 " + zero + " 0 0 0 0 0 50000000 0 ";
    Expression e;
    EXPECT_THROW(kel::load_text(text, e), std::exception);
    const std::string truncated = kel::save_text(make_add(x(0), x(1)));
    // Only the final newline may go.
    for (std::size_t cut = 0; cut + 1 < truncated.size(); cut += 7) {
        // Cuts fall at 0, 7, 14 and so on up to two characters short of the end, and every such
        // prefix must fail to load.
        Expression t;
        EXPECT_THROW(kel::load_text(truncated.substr(0, cut), t), std::exception) << cut;
    }
}

}  // namespace
