// Printing and parsing agree: the plain text of a formula reads back as a
// formula with the same values on every row.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/op.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace math {
namespace {

constexpr int rows = 16;
constexpr int max_history = 3;

/// x, y, z are raw variables 0, 1, 2; two unknown functions.
Context roundtrip_context() {
    Context c;
    c.variable_names = {"x", "y", "z"};
    c.num_inputs = 3;
    c.allowed_raw_vars = {0, 1, 2};
    for (int id = 0; id < op::op_count; ++id) c.op_complexities[std::size_t(id)] = op::default_complexity(id);
    c.num_functions = 2;
    c.function_context.resize(2);
    for (Context& f : c.function_context) {
        f.variable_names = {"a", "b"};
        f.num_inputs = 2;
        f.allowed_raw_vars = {0, 1};
    }
    c.set_history(max_history, 3);
    return c;
}

/// One series; values on a coarse grid so that some rows repeat.
Data_set roundtrip_data() {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> grid(-8, 8);
    Data_set d;
    d.series.resize(1);
    d.series[0].x.resize(3, rows);
    for (int col = 0; col < 3; ++col)
        for (int r = 0; r < rows; ++r) d.series[0].x.cols[std::size_t(col)][r] = grid(gen) / 4.0;
    d.hash = "parser-roundtrip";
    return d;
}

/// Random formulas over the whole printable operator set.
///
/// A few spellings read back as a different tree with the same value
/// (a negative number becomes a negation, x + (y + z) becomes (x + y) + z,
/// add(a, b, c) becomes add(add(a, b), c), 2.0 becomes the integer 2, the
/// expression form of a history operator over a lone raw variable becomes
/// the raw-variable form). The structural operators (variables, constants,
/// complexity, contains, contains_op) look at the tree itself, so their
/// arguments come from a restricted generator that avoids those spellings.
class Formula_generator {
public:
    explicit Formula_generator(unsigned seed) : gen_(seed) {}

    Expression formula(int depth, bool restricted = false) {
        if (depth <= 0 || pick(4) == 0) return leaf(restricted);
        if (restricted) return restricted_node(depth);
        const int id = printable_id();
        if (op::is_raw_history_op(id)) return raw_history(op::OP_ID(id));
        if (op::is_expr_history_op(id)) return expr_history(op::OP_ID(id), depth);
        if (op::is_structural_op(id)) {
            std::vector<Expression> args;
            for (int k = 0; k < op::min_args(id); ++k) args.push_back(formula(depth - 1, true));
            return Expression(Op(op::OP_ID(id)), std::move(args));
        }
        if (id == op::f_) {
            std::vector<Expression> args(std::size_t(1 + pick(3)));
            for (auto& a : args) a = formula(depth - 1);
            return Expression(Op::make_function(pick(3)), std::move(args));
        }
        const int lo = op::min_args(id);
        const int hi = std::min(op::max_args(id), lo + 2);
        std::vector<Expression> args(std::size_t(lo + pick(hi - lo + 1)));
        for (auto& a : args) a = formula(depth - 1);
        return Expression(Op(op::OP_ID(id)), std::move(args));
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }

    int printable_id() {
        // The parentheses rule is about the infix and prefix operators: give
        // them a fair share.
        static const op::OP_ID arithmetic[] = {op::add,    op::subtract, op::multiply,      op::divide,
                                               op::pow,    op::negate,   op::equation_equal};
        if (pick(5) < 2) return arithmetic[pick(7)];
        for (;;) {
            const int id = pick(op::op_count);
            if (id >= op::custom0_ && id <= op::custom3_) continue;  // neither parsed nor generated
            if (id == op::constant || id == op::integer || id == op::variable) continue;
            return id;
        }
    }

    Expression leaf(bool restricted) {
        static const double constants[] = {0.25,  1.5,   -2.75, 3.0,   -1.0, 0.1, 1e-5, 1234.5678,
                                           -1e20, 2.5e-8, std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(), 0.0};
        if (restricted) {
            switch (pick(3)) {
            case 0: return make_constant(pick(8) + 0.25);
            case 1: return make_integer(pick(6));
            default: return make_variable(pick(3));
            }
        }
        switch (pick(4)) {
        case 0: return make_constant(constants[pick(sizeof constants / sizeof constants[0])]);
        case 1: return make_integer(pick(11) - 5);
        case 2: return make_variable(pick(8) == 0 ? 4 : pick(3));  // _4: beyond the names
        default: return make_variable(pick(3));
        }
    }

    Expression restricted_node(int depth) {
        static const op::OP_ID unary[] = {op::sin, op::exp, op::abs, op::sqrt, op::floor, op::not_, op::negate};
        static const op::OP_ID binary[] = {op::add, op::subtract, op::multiply, op::divide,
                                           op::pow, op::max, op::less, op::atan2};
        if (pick(2) == 0) return Expression(unary[pick(7)], formula(depth - 1, true));
        const op::OP_ID id = binary[pick(8)];
        // A later argument of an infix node stays a leaf or a call, so no
        // chain is re-associated on the way back.
        Expression right = formula(depth - 1, true);
        if (op::notation(id) == op::Notation::infix && op::notation(right.op.id) != op::Notation::call)
            right = leaf(true);
        return Expression(id, formula(depth - 1, true), std::move(right));
    }

    Expression raw_history(op::OP_ID id) {
        Op o(id);
        o.misc_index = pick(3);
        o.integer = 1 + pick(max_history);
        return Expression(o);
    }

    Expression expr_history(op::OP_ID id, int depth) {
        Op o(id);
        // Evaluation uses the stored window as it is, the text the
        // normalised one; they agree on windows 1..max_history.
        o.integer = 1 + pick(max_history);
        Expression arg = formula(depth - 1);
        // The raw-variable form of mma scales its oldest value, the
        // expression form does not; and "_4" inside a history call names a
        // raw variable, not the variable beyond the names.
        while (arg.op.id == op::variable && (id == op::mma_expr || arg.op.x_index >= 3)) arg = formula(depth - 1);
        return Expression(o, {std::move(arg)});
    }

    std::mt19937 gen_;
};

bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::abs(a - b) <= 1e-9 * std::max({1.0, std::abs(a), std::abs(b)});
}

TEST(Parser, ReadsPrintedFormulaBack) {
    const Context context = roundtrip_context();
    const Data_set data = roundtrip_data();
    // f0(a, b) = a*b + 1, f1(a) = sin(a); f2 has no program and is NaN.
    const std::vector<Bytecode> programs = {
        Bytecode::compile(Expression(op::add, Expression(op::multiply, make_variable(0), make_variable(1)),
                                     make_integer(1))),
        Bytecode::compile(Expression(op::sin, make_variable(0))),
    };
    Formula_generator generator(20261212);
    int compared = 0;
    for (int i = 0; i < 2000; ++i) {
        const Expression e = generator.formula(5);
        const std::string text = print_plain(e, context, "%.17g");
        SCOPED_TRACE(text);
        Expression back;
        ASSERT_EQ(parse(text, context, back), -1);
        for (int row = 0; row < rows; ++row) {
            const double want = evaluate_tree(e, data, 0, row, context, programs);
            const double got = evaluate_tree(back, data, 0, row, context, programs);
            EXPECT_TRUE(same_value(want, got)) << "row " << row << ": " << want << " vs " << got;
            compared += !std::isnan(want);
        }
    }
    // Most formulas have values somewhere; a generator that only made NaN
    // would prove nothing.
    EXPECT_GT(compared, 2000 * rows / 4);
}

// A node with many arguments is shallow, so archives load it, but it prints
// as one long infix chain; the text reads back as the same tree.
TEST(Parser, ReadsPrintedWideNodesBack) {
    const Context context = roundtrip_context();
    const auto wide = [](op::OP_ID id, std::size_t count, const Expression& first) {
        std::vector<Expression> args{first};
        for (std::size_t i = 1; i < count; ++i) args.push_back(make_variable(int(i % 3)));
        return Expression(Op(id), std::move(args));
    };
    const Expression x = make_variable(0);
    const Expression cases[] = {
        wide(op::add, 1001, x),
        wide(op::subtract, 1001, x),
        wide(op::multiply, 5000, x),
        wide(op::divide, 1001, x),
        wide(op::pow, 1001, x),
        wide(op::equation_equal, 1001, x),
        // Two long runs, one inside the other: three levels deep.
        wide(op::add, 800, wide(op::subtract, 800, x)),
        wide(op::divide, 800, wide(op::multiply, 800, x)),
    };
    for (const Expression& e : cases) {
        ASSERT_LE(e.depth(), Expression::max_archive_depth);
        const std::string text = print_plain(e, context, "%.17g");
        SCOPED_TRACE(text.substr(0, 40));
        Expression back;
        ASSERT_EQ(parse(text, context, back), -1);
        EXPECT_TRUE(back == e);
    }
}

}  // namespace
}  // namespace math
