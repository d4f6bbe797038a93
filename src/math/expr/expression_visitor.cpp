/*
 * Supplies the default visitor hooks, where visit descends into every subtree and leave does
 * nothing, and var_finder, which overrides only visit to tally how many nodes refer to each
 * variable key during a walk; keys() then reports the distinct keys.
 */
#include "math/expr/expression_visitor.hpp"

#include <algorithm>

#include "math/expr/context.hpp"

namespace math {

bool Expression_visitor::visit(const Expression&) { return true; }
void Expression_visitor::leave(const Expression&) {}
Expression_visitor::~Expression_visitor() = default;

bool var_finder::visit(const Expression& node) {
    if (node.op.id == op::variable) {
        ++counts_[node.op.x_index];
    } else if (op::is_raw_history_op(node.op.id)) {
        // Without any raw-variable numbering the stored index is the only key there is.
        const bool no_raw_numbering =
            context_.num_raw_variables == 0 &&
            std::none_of(context_.allowed_raw_vars.begin(), context_.allowed_raw_vars.end(),
                         [](std::int32_t k) { return k > -1; });
        // With raw numbering present, the stored index is translated through the context; both
        // branches count into the same map as x_index keys.
        const int key = no_raw_numbering ? node.op.misc_index : context_.raw_variable_index(node.op.misc_index);
        ++counts_[key];
    }
    return true;
}

std::set<int> var_finder::keys() const {
    std::set<int> out;
    for (const auto& [key, count] : counts_) out.insert(key);
    return out;
}

}  // namespace math
