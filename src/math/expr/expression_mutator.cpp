#include "math/expr/expression_mutator.hpp"

#include <cstddef>
#include <vector>

namespace math {

bool Expression_mutator::visit(const Expression&) { return true; }
void Expression_mutator::leave(Expression&) {}
Expression_mutator::~Expression_mutator() = default;

void apply_mutator(Expression& e, Expression_mutator& mutator) {
    struct Frame {
        Expression* node;
        std::size_t next;
    };
    if (!mutator.visit(e)) return;
    // A parent's argument list is left alone while its arguments are walked
    // (leave only touches the node it is given), so the pointers stay valid.
    std::vector<Frame> stack{{&e, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.node->args.size()) {
            Expression* child = &top.node->args[top.next++];
            if (mutator.visit(*child)) stack.push_back({child, 0});
            continue;
        }
        Expression* node = top.node;
        stack.pop_back();
        mutator.leave(*node);
    }
}

}  // namespace math
