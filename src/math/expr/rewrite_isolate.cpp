#include "math/expr/rewrite.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/op.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/rewrite_walk.hpp"

namespace math {
namespace {

/// The first f_ node in pre-order, found without recursion: the side being
/// solved may be a nested chain thousands of levels deep.
const Expression* find_first_f(const Expression& e) {
    std::vector<const Expression*> pending{&e};
    while (!pending.empty()) {
        const Expression* node = pending.back();
        pending.pop_back();
        if (node->op.id == op::f_) return node;
        for (std::size_t i = node->args.size(); i-- > 0;) pending.push_back(&node->args[i]);
    }
    return nullptr;
}

using First_f_table = std::unordered_map<const Expression*, const Expression*>;

/// For every node of `root`, its first f_ node in pre-order (itself when it
/// is one), or nullptr. Built once so that peeling a side level by level
/// costs linear time: searching anew at every level is quadratic on a long
/// nested sum.
First_f_table first_f_table(const Expression& root) {
    First_f_table table;
    struct Frame {
        const Expression* node;
        std::size_t next;
    };
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.node->args.size()) {
            const Expression* child = &top.node->args[top.next++];
            stack.push_back({child, 0});
            continue;
        }
        const Expression* node = top.node;
        stack.pop_back();
        const Expression* first = nullptr;
        if (node->op.id == op::f_) {
            first = node;
        } else {
            for (const Expression& a : node->args)
                if ((first = table[&a]) != nullptr) break;
        }
        table[node] = first;
    }
    return table;
}

/// The argument of `r` that leads to the call: the one whose f_ node (itself,
/// or the first one inside it) has the most arguments, the first on ties; an
/// f_ node without arguments never wins. -1 when none does.
int argument_leading_to_call(const Expression& r, const First_f_table& first_f) {
    int best = -1;
    std::size_t best_args = 0;
    for (std::size_t i = 0; i < r.args.size(); ++i) {
        const Expression* f = first_f.at(&r.args[i]);
        if (f && f->args.size() > best_args) {
            best = static_cast<int>(i);
            best_args = f->args.size();
        }
    }
    return best;
}

/// Whether the arguments of a and b are equal except at position skip. Only
/// then does op(..., a_skip, ...) = op(..., b_skip, ...) come down to
/// a_skip = b_skip: x0 + 1 = x2 + f(x1) is not 1 = f(x1).
bool same_except(const Expression& a, const Expression& b, std::size_t skip) {
    for (std::size_t i = 0; i < a.args.size(); ++i)
        if (i != skip && !same_tree(a.args[i], b.args[i])) return false;
    return true;
}

Expression take_argument(Expression& e, std::size_t i) {
    Expression out = std::move(e.args[i]);
    return out;
}

bool is_number(const Expression& e, double value) {
    if (!e.args.empty()) return false;
    if (e.op.id == op::constant) return e.op.real == value;
    if (e.op.id == op::integer) return e.op.integer == value;
    return false;
}

}  // namespace

std::vector<Expression> additive_terms(const Expression& e) {
    std::vector<Expression> terms;
    std::vector<const Expression*> pending{&e};
    while (!pending.empty()) {
        const Expression* node = pending.back();
        pending.pop_back();
        const op::OP_ID id = node->op.id;
        if (id == op::add || id == op::subtract || id == op::negate) {
            for (std::size_t i = node->args.size(); i-- > 0;) pending.push_back(&node->args[i]);
        } else {
            terms.push_back(clone_tree(*node));
        }
    }
    return terms;
}

bool isolate_function_call(const Expression& equation, Expression& left, Expression& right) {
    if (equation.args.size() != 2) return false;
    Expression l_side = clone_tree(equation.args[0]);
    Expression r_tree = clone_tree(equation.args[1]);
    if (find_first_f(l_side) && !find_first_f(r_tree)) std::swap(l_side, r_tree);
    nest_binary(l_side);
    nest_binary(r_tree);

    // The right side is peeled by walking down r_tree, which stays untouched,
    // so the table's node addresses hold throughout.
    const First_f_table first_f = first_f_table(r_tree);
    const Expression* r = &r_tree;
    if (!first_f.at(r)) return false;
    for (;;) {
        // A call without arguments has nothing to fit, whether it stands
        // alone (y = f()) or was reached by peeling.
        if (r->args.empty()) return false;
        if (r->op.id == op::f_) break;
        const int l = argument_leading_to_call(*r, first_f);
        if (l < 0) return false;
        const std::size_t li = static_cast<std::size_t>(l);
        const std::size_t t = (li + 1) % r->args.size();

        if (l_side.op == r->op && l_side.args.size() == r->args.size() && same_except(l_side, *r, li)) {
            l_side = take_argument(l_side, li);
            r = &r->args[li];
            continue;
        }
        const op::OP_ID id = r->op.id;
        // Below min_args the other operand is missing: nothing to move over.
        if ((id == op::add || id == op::subtract || id == op::multiply || id == op::divide) && r->args.size() < 2)
            return false;
        switch (id) {
        case op::add: l_side = make_subtract(std::move(l_side), clone_tree(r->args[t])); break;
        case op::subtract:
            l_side = li == 0 ? make_add(std::move(l_side), clone_tree(r->args[1]))
                             : make_subtract(clone_tree(r->args[0]), std::move(l_side));
            break;
        case op::multiply: l_side = make_divide(std::move(l_side), clone_tree(r->args[t])); break;
        case op::divide:
            l_side = li == 0 ? make_multiply(std::move(l_side), clone_tree(r->args[1]))
                             : make_divide(clone_tree(r->args[0]), std::move(l_side));
            break;
        case op::negate: l_side = make_negate(std::move(l_side)); break;
        case op::exp: l_side = make_log(std::move(l_side)); break;
        case op::log: l_side = make_exp(std::move(l_side)); break;
        default: break;  // the operator is dropped
        }
        r = &r->args[li];
    }
    left = std::move(l_side);
    right = clone_tree(*r);
    return true;
}

void denormalize_node(Expression& node, const std::string& offset_text, const std::string& scale_text,
                      const Context& context) {
    Expression offset = parse_expression(offset_text, context);
    Expression scale = parse_expression(scale_text, context);
    if (!is_number(offset, 0.0)) node = make_subtract(std::move(node), std::move(offset));
    if (!is_number(scale, 1.0)) node = make_divide(std::move(node), std::move(scale));
}

}  // namespace math
