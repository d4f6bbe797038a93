// Rewrites keep a formula's value: history collapsing over random history
// trees, and isolating the function call over random equations.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/op.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"
#include "math/expr/rewrite.hpp"

namespace math {
namespace {

constexpr int history_depth = 5;

/// x, y, z, each the raw variable of its own number.
Context history_context() {
    Context c;
    c.variable_names = {"x", "y", "z"};
    c.num_inputs = 3;
    c.allowed_raw_vars = {0, 1, 2};
    c.set_history(history_depth, 3);
    return c;
}

/// Two series, 24 and 9 rows, of values in [-2, 2] on a coarse grid (so that
/// some rows repeat and some windows see equal values). No value is 0: sma
/// and wma over one row turn a negative zero into a positive one, the one
/// difference that collapsing them makes, and a division by that zero
/// would show it as infinities of opposite signs.
Data_set history_data(const std::string& hash) {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> grid(1, 8);
    Data_set d;
    d.series.resize(2);
    const int rows[] = {24, 9};
    for (std::size_t s = 0; s < 2; ++s) {
        d.series[s].x.resize(3, rows[s]);
        for (int col = 0; col < 3; ++col)
            for (int r = 0; r < rows[s]; ++r)
                d.series[s].x.cols[std::size_t(col)][r] = (gen() % 2 ? 1 : -1) * grid(gen) / 4.0;
    }
    d.hash = hash;
    return d;
}

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

/// The values of `e` at every row of every series.
std::vector<double> values(const Expression& e, const Data_set& data, const Context& context) {
    std::vector<double> out;
    for (int s = 0; s < int(data.series.size()); ++s)
        for (int r = 0; r < data.series[std::size_t(s)].rows(); ++r)
            out.push_back(evaluate_tree(e, data, s, r, context));
    return out;
}

/// Equal values, or (with a tolerance) values equal up to rounding.
bool same_values(const std::vector<double>& a, const std::vector<double>& b, double tolerance = 0) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (same_value(a[i], b[i])) continue;
        if (!(std::abs(a[i] - b[i]) <= tolerance * std::max({1.0, std::abs(a[i]), std::abs(b[i])}))) return false;
    }
    return true;
}

/// Random trees of history operators in both forms, windows and delays 0 to
/// 7 (some delays negative), over variables and a little arithmetic.
class History_tree_generator {
public:
    explicit History_tree_generator(unsigned seed) : gen_(seed) {}

    Expression tree(int depth) {
        if (depth <= 0 || pick(5) == 0) return leaf();
        switch (pick(8)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            static const op::OP_ID forms[] = {op::delay_expr, op::sma_expr, op::wma_expr, op::mma_expr,
                                              op::smm_expr};
            const op::OP_ID id = forms[pick(5)];
            Op o(id);
            o.integer = id == op::delay_expr && pick(6) == 0 ? -pick(3) : pick(8);
            return Expression(o, {tree(depth - 1)});
        }
        case 4: return Expression(op::add, tree(depth - 1), tree(depth - 1));
        case 5: return Expression(op::multiply, tree(depth - 1), tree(depth - 1));
        case 6: return Expression(op::sin, tree(depth - 1));
        default: return Expression(op::divide, tree(depth - 1), tree(depth - 1));
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }

    Expression leaf() {
        switch (pick(4)) {
        case 0: return make_variable(pick(3));
        case 1: return make_constant(pick(5) - 2.5);
        default: {
            static const op::OP_ID forms[] = {op::delay_raw, op::sma_raw, op::wma_raw, op::mma_raw, op::smm_raw};
            Op o(forms[pick(5)]);
            o.misc_index = pick(3);
            o.integer = pick(8);
            return Expression(o);
        }
        }
    }

    std::mt19937 gen_;
};

// Every collapse leaves the value at every row as it was: windows and delays
// as the evaluator reads them (stored integers for the expression forms,
// windows modulo the depth for the raw-variable forms).
TEST(Rewrite_property, HistoryCollapsingKeepsEveryValue) {
    const Context context = history_context();
    const Data_set data = history_data("rewrite-property-history");
    History_tree_generator generator(20261212);
    int collapsed = 0, reread = 0;
    for (int i = 0; i < 10000; ++i) {
        const Expression before = generator.tree(4);
        Expression after = before;
        if (!collapse_history(after, context)) {
            EXPECT_TRUE(after == before);
            continue;
        }
        ++collapsed;
        const std::string text = print_plain(before, context, "%.17g");
        SCOPED_TRACE(text + "  ->  " + print_plain(after, context, "%.17g"));
        const std::vector<double> want = values(before, data, context);
        ASSERT_TRUE(same_values(values(after, data, context), want));
        // Where the printed formula reads back to its own value, the printed
        // collapsed one does too (both up to the rounding of sums and
        // products that the text groups from the left).
        const double rounding = 1e-12;
        if (same_values(values(parse_expression(text, context), data, context), want, rounding)) {
            ++reread;
            const Expression back = parse_expression(print_plain(after, context, "%.17g"), context);
            EXPECT_TRUE(same_values(values(back, data, context), want, rounding));
        }
    }
    // Enough trees collapse, and enough print faithfully, to mean something.
    EXPECT_GT(collapsed, 2500);
    EXPECT_GT(reread, 1500);
}

// ---- Isolating the function call ----------------------------------------------------------

Expression f_of_x1() { return Expression(Op::make_function(0), {make_variable(1)}); }

/// `e` with its f_ node replaced by the constant v.
Expression with_call_value(const Expression& e, double v) {
    if (e.op.id == op::f_) return make_constant(v);
    Expression out(e.op);
    for (const Expression& a : e.args) out.args.push_back(with_call_value(a, v));
    return out;
}

/// Random equations L = R over x0, x1, x2 whose right side calls f(x1)
/// through operators that isolation can undo, and whose left side has the
/// right side's operator at the top. The other arguments are random, or
/// copies of the right side's, so that both ways of peeling the operator
/// meet.
class Equation_generator {
public:
    explicit Equation_generator(unsigned seed) : gen_(seed) {}

    Expression equation() {
        // exp and log invert with a loss of precision that no tolerance
        // covers (exp(-800) is 0); the table of cases has them.
        static const op::OP_ID ops[] = {op::add, op::subtract, op::multiply, op::divide, op::negate};
        Expression right = f_of_x1();
        const int levels = 1 + pick(3);
        for (int k = 0; k < levels; ++k) {
            const op::OP_ID id = ops[pick(5)];
            if (op::max_args(id) == 1) {
                right = Expression(id, std::move(right));
            } else {
                Expression other = formula(2);
                right = pick(2) ? Expression(id, std::move(right), std::move(other))
                                : Expression(id, std::move(other), std::move(right));
            }
        }
        Expression left(right.op);
        for (const Expression& a : right.args) {
            const bool copy = !a.contains_f() && pick(2) == 0;
            left.args.push_back(copy ? a : formula(2));
        }
        return Expression(op::equation_equal, std::move(left), std::move(right));
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }

    Expression formula(int depth) {
        if (depth <= 0 || pick(3) == 0) {
            if (pick(3) == 0) return make_integer(1 + pick(4));
            return make_variable(pick(3));
        }
        static const op::OP_ID ops[] = {op::add, op::subtract, op::multiply, op::sin};
        const op::OP_ID id = ops[pick(4)];
        if (id == op::sin) return Expression(id, formula(depth - 1));
        return Expression(id, formula(depth - 1), formula(depth - 1));
    }

    std::mt19937 gen_;
};

/// Data for the equations: x0, x1, x2 on a grid that avoids 0.
Data_set equation_data(const std::string& hash) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> grid(1, 12);
    Data_set d;
    d.series.resize(1);
    d.series[0].x.resize(3, 12);
    for (int col = 0; col < 3; ++col)
        for (int r = 0; r < 12; ++r) d.series[0].x.cols[std::size_t(col)][r] = (gen() % 2 ? 1 : -1) * grid(gen) / 4.0;
    d.hash = hash;
    return d;
}

// The isolated side is the value f must take: put in for the call, it makes
// the two sides of the equation equal at every row where all is finite.
TEST(Rewrite_property, IsolationSolvesTheEquation) {
    Context context = history_context();
    context.set_history(0, 3);
    const Data_set data = equation_data("rewrite-property-isolation");
    Equation_generator generator(20261212);
    int compared = 0;
    for (int i = 0; i < 3000; ++i) {
        const Expression equation = generator.equation();
        SCOPED_TRACE(print_plain(equation, context, "%.17g"));
        Expression left, right;
        ASSERT_TRUE(isolate_function_call(equation, left, right));
        ASSERT_TRUE(right == f_of_x1());
        for (int r = 0; r < data.rows(); ++r) {
            const double v = evaluate_tree(left, data, 0, r, context);
            const double want = evaluate_tree(equation.args[0], data, 0, r, context);
            const double got = evaluate_tree(with_call_value(equation.args[1], v), data, 0, r, context);
            if (!std::isfinite(v) || !std::isfinite(want) || !std::isfinite(got) || std::abs(want) > 1e12) continue;
            EXPECT_NEAR(got, want, 1e-7 * std::max(1.0, std::abs(want))) << "row " << r << ", f = " << v;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3000 * 12 / 4);
}

}  // namespace
}  // namespace math
