#include "math/expr/rewrite.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "math/expr/op.hpp"
#include "math/expr/rewrite_walk.hpp"

namespace math {
namespace {

/// Node count without recursion, stopping early once it passes `limit`.
std::size_t node_count_up_to(const Expression& e, std::size_t limit) {
    std::size_t count = 0;
    std::vector<const Expression*> pending{&e};
    while (!pending.empty() && count <= limit) {
        const Expression* node = pending.back();
        pending.pop_back();
        ++count;
        for (const Expression& a : node->args) pending.push_back(&a);
    }
    return count;
}

/// The whole-number exponent of a pow node's second argument, or 0 when it
/// is not a constant or integer leaf holding a whole number in 1..max_power_copies.
int expandable_exponent(const Expression& exponent) {
    if (!exponent.args.empty()) return 0;
    double n = 0.0;
    if (exponent.op.id == op::integer)
        n = exponent.op.integer;
    else if (exponent.op.id == op::constant)
        n = exponent.op.real;
    else
        return 0;
    if (!(n >= 1.0 && n <= max_power_copies) || std::floor(n) != n) return 0;
    return static_cast<int>(n);
}

bool expand_power(Expression& node) {
    if (node.op.id != op::pow || node.args.size() != 2) return false;
    const int n = expandable_exponent(node.args[1]);
    if (n < 1) return false;
    Expression base = std::move(node.args[0]);
    if (n == 1) {
        node = std::move(base);
        return true;
    }
    const std::size_t base_nodes = node_count_up_to(base, max_expanded_power_nodes);
    if (base_nodes * static_cast<std::size_t>(n) + 1 > max_expanded_power_nodes) {
        node.args[0] = std::move(base);
        return false;
    }
    std::vector<Expression> copies;
    copies.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i < n; ++i) copies.push_back(clone_tree(base));
    copies.push_back(std::move(base));
    node = Expression(Op(op::multiply), std::move(copies));
    return true;
}

bool nests_binary(op::OP_ID id) { return op::notation(id) == op::Notation::infix || op::is_commutative(id); }

/// op(a1, ..., an) -> op(...op(op(a1, ..., am), am+1)..., an) for m = min_args:
/// the result of nesting the node one argument at a time, built in one pass.
void nest_node(Expression& node) {
    const std::size_t keep = static_cast<std::size_t>(std::max(op::min_args(node.op.id), 1));
    std::vector<Expression> args = std::move(node.args);
    std::vector<Expression> first;
    first.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) first.push_back(std::move(args[i]));
    Expression chain(node.op, std::move(first));
    for (std::size_t i = keep; i < args.size(); ++i) {
        std::vector<Expression> pair;
        pair.reserve(2);
        pair.push_back(std::move(chain));
        pair.push_back(std::move(args[i]));
        chain = Expression(node.op, std::move(pair));
    }
    node = std::move(chain);
}

/// Replaces every argument with the node's own operator by that argument's
/// arguments, re-examining the same position, so nested runs of any depth
/// come out in order.
bool absorb_same_operator(Expression& node) {
    const op::OP_ID id = node.op.id;
    if (std::none_of(node.args.begin(), node.args.end(), [id](const Expression& a) { return a.op.id == id; }))
        return false;
    std::vector<Expression> pending;  // a stack: the next argument is at the back
    pending.reserve(node.args.size());
    for (std::size_t i = node.args.size(); i-- > 0;) pending.push_back(std::move(node.args[i]));
    std::vector<Expression> out;
    out.reserve(node.args.size());
    while (!pending.empty()) {
        Expression a = std::move(pending.back());
        pending.pop_back();
        if (a.op.id == id) {
            for (std::size_t i = a.args.size(); i-- > 0;) pending.push_back(std::move(a.args[i]));
        } else {
            out.push_back(std::move(a));
        }
    }
    node.args = std::move(out);
    return true;
}

void split_last_equation(Expression& node) {
    Expression last = std::move(node.args.back());
    node.args.pop_back();
    std::vector<Expression> pair;
    pair.reserve(2);
    pair.push_back(Expression(node.op, std::move(node.args)));
    pair.push_back(std::move(last));
    node.args = std::move(pair);
}

}  // namespace

bool expand_integer_powers(Expression& e) {
    bool changed = false;
    walk_post_order(e, [&changed](Expression& node, const Expression*) { changed |= expand_power(node); });
    return changed;
}

bool nest_binary(Expression& e) {
    bool changed = false;
    std::vector<Expression*> pending{&e};
    while (!pending.empty()) {
        Expression* node = pending.back();
        pending.pop_back();
        if (nests_binary(node->op.id) && node->args.size() > static_cast<std::size_t>(op::min_args(node->op.id))) {
            nest_node(*node);
            changed = true;
        }
        for (Expression& a : node->args) pending.push_back(&a);
    }
    return changed;
}

bool flatten(Expression& e) {
    bool changed = false;
    walk_post_order(e, [&changed](Expression& node, const Expression* parent) {
        const op::OP_ID id = node.op.id;
        if (id == op::add || id == op::multiply) {
            // A parent with the same operator absorbs this node together with
            // whatever it would absorb itself, in one pass: a long chain then
            // costs linear time instead of quadratic.
            if (parent && parent->op.id == id) return;
            changed |= absorb_same_operator(node);
        } else if (id == op::equation_equal && node.args.size() > 2) {
            split_last_equation(node);
            changed = true;
        }
    });
    return changed;
}

}  // namespace math
