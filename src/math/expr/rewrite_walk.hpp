#pragma once
/// The post-order walk shared by the rewrites (internal to math/expr).

#include <cstddef>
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

}  // namespace math
