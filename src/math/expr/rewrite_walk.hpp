#pragma once
/// The walks shared by the rewrites (internal to math/expr).

#include <cstddef>
#include <utility>
#include <vector>

#include "math/expr/expression.hpp"

namespace math {

/// Calls f(node, parent) for every node, arguments before the node, with
/// parent nullptr at the root. f may rewrite the node it is given (its Op and
/// arguments) but nothing above it. Keeps its own stack, so any depth is safe.
template <class F>
void walk_post_order(Expression& root, F f) {
    struct Frame {
        Expression* node;
        std::size_t next;
    };
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.node->args.size()) {
            Expression* child = &top.node->args[top.next++];
            stack.push_back({child, 0});
            continue;
        }
        Expression* node = top.node;
        stack.pop_back();
        f(*node, stack.empty() ? nullptr : stack.back().node);
    }
}

/// A deep copy made with a stack of its own: copying a tree by its copy
/// constructor recurses once per level, and the rewrites copy sides and
/// terms that may be chains thousands of levels deep.
inline Expression clone_tree(const Expression& source) {
    Expression out(source.op);
    std::vector<std::pair<const Expression*, Expression*>> pending{{&source, &out}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        // Filled completely before any pointer into it is taken.
        to->args.reserve(from->args.size());
        for (const Expression& a : from->args) to->args.emplace_back(a.op);
        for (std::size_t i = 0; i < from->args.size(); ++i) pending.emplace_back(&from->args[i], &to->args[i]);
    }
    return out;
}

/// Expression equality with a stack of its own, for sides that may be
/// chains thousands of levels deep.
inline bool same_tree(const Expression& a, const Expression& b) {
    std::vector<std::pair<const Expression*, const Expression*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->op != y->op || x->args.size() != y->args.size()) return false;
        for (std::size_t i = 0; i < x->args.size(); ++i) pending.emplace_back(&x->args[i], &y->args[i]);
    }
    return true;
}

}  // namespace math
