/*
 * Checks the operator catalogue against fixed expectations. For each flag predicate it checks the
 * exact set of ids that pass it, and it also checks the notation of each id, names, tokens and
 * argument bounds, and how ids outside the table behave. It further checks that names are unique
 * except for history pairs, that raw and expression history forms map to each other, and the
 * default complexities. The set helpers build expected id sets, and ids_where scans every id, so a
 * test fails on an extra id as well as on a missing one.
 */
#include "math/expr/op.hpp"

#include <climits>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace math;

// Both ends are included: range(45, 48) gives {45, 46, 47, 48}.
std::set<int> range(int first, int last) {
    std::set<int> s;
    for (int i = first; i <= last; ++i) s.insert(i);
    return s;
}

// Union of the parts; an id listed in two parts appears once.
std::set<int> join(std::initializer_list<std::set<int>> parts) {
    std::set<int> s;
    for (const auto& p : parts) s.insert(p.begin(), p.end());
    return s;
}

// Only ids 0..op_count-1 are scanned, so out-of-range ids never enter the result; comparing whole
// sets catches ids wrongly flagged as well as ids wrongly missed.
std::set<int> ids_where(bool (*pred)(int)) {
    std::set<int> s;
    for (int id = 0; id < op::op_count; ++id)
        if (pred(id)) s.insert(id);
    return s;
}

TEST(Op_catalogue, FlagsHoldForExactlyTheListedIds) {
    const struct {
        const char* flag;
        bool (*pred)(int);
        std::set<int> want;
    } cases[] = {
        {"is_variadic", op::is_variadic, {3, 4, 5, 6, 11, 16, 21, 69}},
        {"is_kernel_op", op::is_kernel_op,
         join({range(0, 20), range(23, 46), range(49, 55), range(70, 74), range(78, 82)})},
        {"is_history_op", op::is_history_op, join({range(45, 48), range(72, 77)})},
        {"uses_real", op::uses_real, {0}},
        {"uses_integer", op::uses_integer, join({{1}, range(45, 48), range(72, 77)})},
        {"uses_x_index", op::uses_x_index, {2}},
        {"uses_misc_index", op::uses_misc_index, join({range(17, 21), {45, 46}, range(72, 74)})},
        {"is_commutative", op::is_commutative, {3, 5, 16}},
        {"default_enabled", op::default_enabled, {0, 2, 3, 4, 5, 6, 7, 8}},
        {"is_raw_history_op", op::is_raw_history_op, {45, 46, 72, 73, 74}},
        {"is_expr_history_op", op::is_expr_history_op, {47, 48, 75, 76, 77}},
        {"is_statistic_op", op::is_statistic_op, join({range(61, 66), {68}})},
        {"is_structural_op", op::is_structural_op, range(56, 60)},
    };
    // Every row shares one EXPECT_EQ, so the trace names the flag whose set differed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(ids_where(c.pred), c.want);
    }
}

// Every id starts as call and is overridden only by the group it belongs to; the groups are
// disjoint, so the order of the three ifs does not matter.
TEST(Op_catalogue, NotationByGroup) {
    const std::set<int> infix = {3, 4, 5, 6, 11, 16};
    const std::set<int> prefix = {9};
    const std::set<int> leaf = join({range(0, 2), range(17, 20)});
    for (int id = 0; id < op::op_count; ++id) {
        SCOPED_TRACE(id);
        op::Notation want = op::Notation::call;
        if (infix.count(id)) want = op::Notation::infix;
        if (prefix.count(id)) want = op::Notation::prefix;
        if (leaf.count(id)) want = op::Notation::leaf;
        EXPECT_EQ(op::notation(id), want);
    }
    // Pins the underlying integer of call, not only its identity.
    EXPECT_EQ(static_cast<int>(op::Notation::call), 4);
}

TEST(Op_catalogue, NamesTokensAndArgumentCounts) {
    // Used as the upper bound of variadic operators such as add, f_ and density.
    constexpr int n = op::unbounded_args;
    const struct {
        int id;
        const char* name;
        const char* token;
        int min, max;
    } cases[] = {
        {op::constant, "constant", "c_", 0, 0},
        {op::integer, "integer", "n_", 0, 0},
        {op::variable, "variable", "x_", 0, 0},
        {op::add, "add", " + ", 2, n},
        {op::subtract, "subtract", " - ", 2, n},
        {op::multiply, "multiply", "*", 2, n},
        {op::divide, "divide", "/", 2, n},
        {op::negate, "negate", "-", 1, 1},
        {op::pow, "pow", "^", 2, n},
        {op::if_, "if", "if", 3, 3},
        {op::equation_equal, "equation_equal", " = ", 2, n},
        {op::custom0_, "custom0_", "custom0_", 0, 0},
        {op::custom3_, "custom3_", "custom3_", 3, 3},
        {op::f_, "f_", "f", 0, n},
        {op::D, "D", "D", 1, 3},
        {op::and_, "and", "and", 2, 2},
        {op::not_, "not", "not", 1, 1},
        {op::delay_raw, "delay", "delay", 0, 0},
        {op::sma_raw, "sma", "sma", 0, 0},
        {op::delay_expr, "delay", "delay", 1, 1},
        {op::sma_expr, "sma", "sma", 1, 1},
        {op::wma_raw, "wma", "wma", 0, 0},
        {op::mma_raw, "mma", "mma", 0, 0},
        {op::smm_raw, "smm", "smm", 0, 0},
        {op::wma_expr, "wma", "wma", 1, 1},
        {op::mma_expr, "mma", "mma", 1, 1},
        {op::smm_expr, "smm", "smm", 1, 1},
        {op::std, "std", "std", 1, 1},
        {op::N, "N", "N", 0, 0},
        {op::density, "density", "density", 0, n},
        {op::constrain, "constrain", "constrain", 3, 3},
        {op::atanh, "atanh", "atanh", 1, 1},
        // Unknown ids: nothing is read outside the table.
        {op::op_count, "???", "???", 0, 0},
        {-1, "???", "???", 0, 0},
        {INT_MIN, "???", "???", 0, 0},
        {INT_MAX, "???", "???", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(op::op_name(c.id), c.name);
        EXPECT_STREQ(op::op_token(c.id), c.token);
        EXPECT_EQ(op::min_args(c.id), c.min);
        EXPECT_EQ(op::max_args(c.id), c.max);
    }
}

TEST(Op_catalogue, UnknownIdsHaveNoProperties) {
    // Every flag must be false for these ids, notation must fall back to leaf and complexity to 0.
    for (int id : {-1, 83, 1000, INT_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(op::is_valid(id));
        EXPECT_FALSE(op::is_variadic(id) || op::is_kernel_op(id) || op::is_history_op(id) ||
                     op::uses_real(id) || op::uses_integer(id) || op::uses_x_index(id) ||
                     op::uses_misc_index(id) || op::is_commutative(id) || op::default_enabled(id));
        EXPECT_EQ(op::notation(id), op::Notation::leaf);
        EXPECT_EQ(op::default_complexity(id), 0);
    }
}

// The parser's name tables rely on every name except the two history forms
// being unique, and on each call-form name being a plain identifier.
TEST(Op_catalogue, OnlyHistoryFormsShareNames) {
    // Each unordered pair is visited once (b > a); a shared name is allowed only when a is a raw
    // history op and b is exactly its expression form, as with delay_raw and delay_expr.
    for (int a = 0; a < op::op_count; ++a) {
        for (int b = a + 1; b < op::op_count; ++b) {
            const bool same = std::string(op::op_name(a)) == op::op_name(b);
            const bool history_pair = op::is_raw_history_op(a) && op::expr_history_form(static_cast<op::OP_ID>(a)) == b;
            EXPECT_EQ(same, history_pair) << a << " " << b;
        }
    }
}

TEST(Op_catalogue, HistoryFormsMapBothWays) {
    for (int id = 0; id < op::op_count; ++id) {
        const auto o = static_cast<op::OP_ID>(id);
        SCOPED_TRACE(id);
        // Raw to expression and back must return the starting id.
        if (op::is_raw_history_op(id)) {
            EXPECT_TRUE(op::is_expr_history_op(op::expr_history_form(o)));
            EXPECT_EQ(op::raw_history_form(op::expr_history_form(o)), o);
        } else if (!op::is_expr_history_op(id)) {
            EXPECT_EQ(op::expr_history_form(o), o);
            EXPECT_EQ(op::raw_history_form(o), o);
        }
    }
}

TEST(Op_catalogue, DefaultComplexities) {
    for (int id = 0; id < op::op_count; ++id) {
        SCOPED_TRACE(id);
        // Default is 4; ids 0..5 and 9 give 1, id 6 gives 2, ids 7 and 8 give 3, and ids 11 and 15
        // give 5.
        int want = 4;
        if (id <= 5 || id == 9) want = 1;
        if (id == 6) want = 2;
        if (id == 7 || id == 8) want = 3;
        if (id == 11 || id == 15) want = 5;
        EXPECT_EQ(op::default_complexity(id), want);
    }
}

}  // namespace
