// The first main-loop rules, in the order they are tried: identities,
// absolute values, normal form, canonical order, constant folding,
// fractions, exponentials and logarithms.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "math/expr/evaluator.hpp"
#include "math/expr/simplifier_engine.hpp"
#include "math/expr/simplifier_terms.hpp"

namespace math::simplify_detail {

namespace {

constexpr double two_pi = 6.283185307179586;

/// e becomes its argument i.
void take_arg(Expression& e, std::size_t i) {
    Expression kept = std::move(e.args[i]);
    e = std::move(kept);
}

/// Removes every argument that is the number v; true if one was removed.
bool remove_numbers(Expression& e, double v) {
    const auto first = std::find_if(e.args.begin(), e.args.end(), [v](const Expression& a) { return is_number_value(a, v); });
    if (first == e.args.end()) return false;
    std::vector<Expression> kept;
    kept.reserve(e.args.size());
    for (Expression& a : e.args)
        if (!is_number_value(a, v)) kept.push_back(std::move(a));
    e.args = std::move(kept);
    return true;
}

bool is_unary(const Expression& e, op::OP_ID id) { return e.op.id == id && e.args.size() == 1; }
bool is_binary(const Expression& e, op::OP_ID id) { return e.op.id == id && e.args.size() == 2; }

/// Values that are never negative where they are defined. A product of such
/// factors and at most one other factor has the sign of that factor, which is
/// what splitting the logarithm of a product needs.
bool is_never_negative(const Expression& e) {
    if (is_number(e)) return number_value(e) > 0 && std::isfinite(number_value(e));
    return is_unary(e, op::exp) || is_unary(e, op::abs) || is_unary(e, op::sqrt);
}

bool is_even_whole(double v) { return std::isfinite(v) && std::fmod(v, 2.0) == 0; }

}  // namespace

bool Simplifier_engine::constant_leaf(const Expression& e) const {
    // The rules that take a constant leaf replace it by a computed double,
    // which an integer may only become where constants are allowed.
    return e.op.id == op::constant || (allow_constants_ && e.op.id == op::integer);
}

// ---- Identities ------------------------------------------------------------------

bool Simplifier_engine::identities(Expression& e) {
    std::vector<Expression>& args = e.args;
    switch (e.op.id) {
    case op::multiply:
        for (const Expression& a : args)
            if (is_number_value(a, 0)) {
                e = number(0);
                return true;
            }
        if (!remove_numbers(e, 1)) return false;
        // An emptied product or sum becomes a number of the kind the context
        // allows, as every other identity here does.
        if (args.empty())
            e = number(1);
        else
            collapse(e, 1);
        return true;
    case op::divide:
        if (!args.empty() && is_number_value(args[0], 0)) {
            e = number(0);
            return true;
        }
        if (args.size() == 2 && is_number_value(args[1], 1)) {
            take_arg(e, 0);
            return true;
        }
        return false;
    case op::add:
        if (!remove_numbers(e, 0)) return false;
        if (args.empty())
            e = number(0);
        else
            collapse(e, 0);
        return true;
    case op::exp:
        if (args.size() == 1 && is_number_value(args[0], 0)) {
            e = number(1);
            return true;
        }
        return false;
    case op::pow:
        // 1^b is 1 whatever follows, but a^1 is only a when nothing follows:
        // pow(a, 1, c) is a^c.
        if ((args.size() >= 2 && is_number_value(args[0], 1)) || (args.size() == 2 && is_number_value(args[1], 1))) {
            take_arg(e, 0);
            return true;
        }
        return false;
    case op::sin:
    case op::cos: {
        if (!allow_constants_ || args.size() != 1 || args[0].op.id != op::add) return false;
        // Only once the sum's constant terms are folded into one number: a
        // phase shifted while other constants remain is added to them in
        // rounded form, so sin(1 + -1.0) would end as sin(2 pi) = -2.4e-16
        // instead of sin(0) = 0. (A wholly constant sum folds with the node.)
        const auto constant_terms = std::count_if(args[0].args.begin(), args[0].args.end(),
                                                  [](const Expression& t) { return is_constant_expression(t); });
        if (constant_terms != 1) return false;
        for (Expression& term : args[0].args) {
            if (!is_number(term)) continue;
            const double u = number_value(term);
            if (!std::isfinite(u) || !(u < 0 || u > two_pi)) continue;
            const double k = std::floor(u / two_pi);
            if (k == 0) continue;
            term = make_constant(u - k * two_pi);
            return true;
        }
        return false;
    }
    default: return false;
    }
}

// ---- Absolute values -------------------------------------------------------------

bool Simplifier_engine::absolute_values(Expression& e) {
    if (is_unary(e, op::abs) && (is_unary(e.args[0], op::exp) || is_unary(e.args[0], op::abs))) {
        take_arg(e, 0);
        return true;
    }
    if (is_unary(e, op::cos) && is_unary(e.args[0], op::abs)) {
        take_arg(e.args[0], 0);
        return true;
    }
    return false;
}

// ---- Normal form -----------------------------------------------------------------

bool Simplifier_engine::normal_form(Expression& e) {
    std::vector<Expression>& args = e.args;
    switch (e.op.id) {
    case op::negate:
        if (args.size() != 1) return false;
        e = Expression(op::multiply, number(-1), std::move(args[0]));
        return true;
    case op::subtract: {
        Expression sum(op::add);
        sum.args.reserve(args.size());
        for (std::size_t i = 0; i < args.size(); ++i)
            sum.args.push_back(i == 0 ? std::move(args[0]) : Expression(op::multiply, number(-1), std::move(args[i])));
        e = std::move(sum);
        return true;
    }
    case op::add:
    case op::multiply: {
        // Splicing a constant sub-sum into a non-constant sum (or the other
        // way round) would undo the grouping that constant folding makes.
        const bool node_constant = is_constant_expression(e);
        for (std::size_t i = 0; i < args.size(); ++i) {
            Expression& a = args[i];
            if (a.op.id != e.op.id || a.args.empty() || is_constant_expression(a) != node_constant) continue;
            Expression inner = std::move(a);
            args[i] = std::move(inner.args[0]);
            for (std::size_t k = 1; k < inner.args.size(); ++k) args.push_back(std::move(inner.args[k]));
            return true;
        }
        return false;
    }
    case op::divide: {
        if (args.size() <= 2) return false;
        Expression divisor(op::multiply);
        for (std::size_t i = 1; i < args.size(); ++i) divisor.args.push_back(std::move(args[i]));
        args.resize(1);
        args.push_back(std::move(divisor));
        return true;
    }
    case op::pow:
    case op::equation_equal: {
        if (args.size() < 3) return false;
        Expression last = std::move(args.back());
        args.pop_back();
        Expression inner(e.op, std::move(args));
        e.args.clear();
        e.args.push_back(std::move(inner));
        e.args.push_back(std::move(last));
        return true;
    }
    default: return false;
    }
}

// ---- Canonical order -------------------------------------------------------------

bool Simplifier_engine::canonical_order(Expression& e) {
    if (e.op.id != op::add && e.op.id != op::multiply) return false;
    return sort_args(e, Order::canonical);
}

// ---- Constant folding ------------------------------------------------------------

bool Simplifier_engine::fold_node(Expression& e) {
    if (!can_fold_statistics_ && uses_data_statistic(e)) return false;
    const double v = evaluate_tree(e, data_, 0, 0, context_);
    if (!std::isfinite(v)) return false;
    if (allow_constants_) {
        e = make_constant(v);
        return true;
    }
    if (!allow_integers_) return false;
    const auto k = checked_whole(v);
    if (!k) return false;
    e = make_integer(*k);
    return true;
}

bool Simplifier_engine::combine_leading_numbers(Expression& e) {
    const bool sum = e.op.id == op::add;
    const double x = number_value(e.args[0]), y = number_value(e.args[1]);
    Expression combined;
    if (allow_constants_) {
        combined = make_constant(sum ? x + y : x * y);
    } else {
        // Integer arithmetic only where it is exact: a fractional constant or
        // a result beyond 32 bits is left for the evaluator.
        const auto a = checked_whole(x), b = checked_whole(y);
        if (!a || !b) return false;
        const auto r = checked_integer(sum ? (long long)*a + *b : (long long)*a * *b);
        if (!r) return false;
        combined = make_integer(*r);
    }
    e.args[0] = std::move(combined);
    e.args.erase(e.args.begin() + 1);
    collapse(e, sum ? 0 : 1);
    return true;
}

bool Simplifier_engine::fold_constants(Expression& e) {
    if (!is_number(e) && is_constant_expression(e) && fold_node(e)) return true;
    std::vector<Expression>& args = e.args;
    const op::OP_ID id = e.op.id;
    if (id == op::divide && args.size() == 2) {
        Expression& a = args[0];
        Expression& b = args[1];
        if (is_constant_expression(b) && !is_number_value(b, 1) && !is_constant_expression(a)) {
            Expression factor = constant_leaf(b) && number_value(b) != 0
                                    ? make_constant(1 / number_value(b))
                                    : Expression(op::divide, number(1), std::move(b));
            e = Expression(op::multiply, std::move(factor), std::move(a));
            return true;
        }
        if (b.op.id == op::multiply && b.args.size() >= 2 && is_constant_expression(b.args[0]) &&
            !is_number_value(b.args[0], 1) && !is_constant_expression(e)) {
            Expression c = std::move(b.args[0]);
            b.args.erase(b.args.begin());
            collapse(b, 1);
            Expression k = constant_leaf(c) ? make_constant(1 / number_value(c))
                                               : Expression(op::divide, number(1), std::move(c));
            Expression numerator(op::multiply, std::move(k), std::move(a));
            Expression rest = std::move(b);
            e = Expression(op::divide, std::move(numerator), std::move(rest));
            return true;
        }
        return false;
    }
    if (id != op::add && id != op::multiply) return false;
    if (args.size() >= 2 && is_number(args[0]) && is_number(args[1]) && combine_leading_numbers(e)) return true;
    if (args.size() >= 3 && is_constant_expression(args[0]) && is_constant_expression(args[1]) &&
        !is_constant_expression(e)) {
        args[0] = Expression(id, std::move(args[0]), std::move(args[1]));
        args.erase(args.begin() + 1);
        return true;
    }
    return false;
}

// ---- Fractions -------------------------------------------------------------------

bool Simplifier_engine::fractions(Expression& e) {
    std::vector<Expression>& args = e.args;
    if (e.op.id == op::multiply) {
        const bool node_constant = is_constant_expression(e);
        for (Expression& a : args) {
            if (!is_binary(a, op::divide) || is_constant_expression(a) != node_constant) continue;
            Expression quotient = std::move(a);
            a = std::move(quotient.args[0]);
            Expression product = std::move(e);
            e = Expression(op::divide, std::move(product), std::move(quotient.args[1]));
            return true;
        }
        return false;
    }
    if (e.op.id != op::divide || args.size() != 2) return false;
    if (is_binary(args[1], op::divide)) {
        Expression& inner = args[1];
        Expression flipped(op::divide, std::move(inner.args[1]), std::move(inner.args[0]));
        e = Expression(op::multiply, std::move(args[0]), std::move(flipped));
        return true;
    }
    if (is_binary(args[0], op::divide) && is_constant_expression(args[0]) == is_constant_expression(e)) {
        Expression& inner = args[0];
        Expression divisor(op::multiply, std::move(inner.args[1]), std::move(args[1]));
        Expression numerator = std::move(inner.args[0]);
        e = Expression(op::divide, std::move(numerator), std::move(divisor));
        return true;
    }
    return false;
}

// ---- Exponentials and powers -----------------------------------------------------

bool Simplifier_engine::exponentials(Expression& e) {
    std::vector<Expression>& args = e.args;
    if ((is_unary(e, op::log) && is_unary(args[0], op::exp)) || (is_unary(e, op::exp) && is_unary(args[0], op::log))) {
        take_arg(e.args[0], 0);
        take_arg(e, 0);
        return true;
    }
    if (is_unary(e, op::exp) && args[0].op.id == op::add && args[0].args.size() >= 2 &&
        constant_leaf(args[0].args[0])) {
        Expression& sum = args[0];
        const double h = std::exp(number_value(sum.args[0]));
        if (!(h > 1e-5 && h < 1e5)) return false;
        sum.args.erase(sum.args.begin());
        collapse(sum, 0);
        Expression power = std::move(e);
        e = Expression(op::multiply, make_constant(h), std::move(power));
        return true;
    }
    if (e.op.id != op::multiply) return false;
    std::size_t first = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_unary(args[i], op::exp)) continue;
        if (first == args.size()) {
            first = i;
            continue;
        }
        Expression second = std::move(args[i].args[0]);
        args.erase(args.begin() + std::ptrdiff_t(i));
        Expression& exponent = args[first].args[0];
        exponent = Expression(op::add, std::move(exponent), std::move(second));
        collapse(e, 1);
        return true;
    }
    if (args.size() != 2) return false;
    if (is_binary(args[0], op::pow) && is_binary(args[1], op::pow) && args[0].args[0] == args[1].args[0]) {
        Expression second = std::move(args[1].args[1]);
        Expression& exponent = args[0].args[1];
        exponent = Expression(op::add, std::move(exponent), std::move(second));
        args.pop_back();
        collapse(e, 1);
        return true;
    }
    for (std::size_t p = 0; p < 2; ++p) {
        const std::size_t other = 1 - p;
        if (!is_binary(args[p], op::pow) || args[p].args[0] != args[other]) continue;
        Expression& exponent = args[p].args[1];
        exponent = Expression(op::add, std::move(exponent), number(1));
        args.erase(args.begin() + std::ptrdiff_t(other));
        collapse(e, 1);
        return true;
    }
    return false;
}

// ---- Logarithms ------------------------------------------------------------------

bool Simplifier_engine::logarithms(Expression& e) {
    if (!is_unary(e, op::log)) return false;
    Expression& a = e.args[0];
    if (is_binary(a, op::pow)) {
        // log(a^b) = b log(a) fails for negative a wherever b is even, and
        // for 1^b with an infinite b: only a finite number b that is not
        // even qualifies.
        const Expression& b = a.args[1];
        if (!is_number(b) || !std::isfinite(number_value(b)) || is_even_whole(number_value(b))) return false;
        Expression exponent = std::move(a.args[1]);
        Expression logarithm(op::log, std::move(a.args[0]));
        e = Expression(op::multiply, std::move(exponent), std::move(logarithm));
        return true;
    }
    const bool product = a.op.id == op::multiply && a.args.size() >= 2;
    if (!product && !is_binary(a, op::divide)) return false;
    if (is_negative_number(a.args[0]) || is_negative_number(a.args[1])) return false;
    // log(x y) = log(x) + log(y) also fails when two factors are negative;
    // with at most one factor of unknown sign both sides agree.
    int unknown_sign = 0;
    for (const Expression& x : a.args)
        if (!is_never_negative(x)) ++unknown_sign;
    if (unknown_sign > 1) return false;
    Expression split(product ? op::add : op::subtract);
    split.args.reserve(a.args.size());
    for (Expression& x : a.args) split.args.push_back(Expression(op::log, std::move(x)));
    e = std::move(split);
    return true;
}

}  // namespace math::simplify_detail
