#include "math/expr/rewrite.hpp"

#include <cstdint>
#include <utility>

#include "math/expr/context.hpp"
#include "math/expr/op.hpp"
#include "math/expr/rewrite_walk.hpp"

namespace math {
namespace {

bool is_expr_window_op(op::OP_ID id) {
    return id == op::sma_expr || id == op::wma_expr || id == op::mma_expr || id == op::smm_expr;
}
bool is_raw_window_op(op::OP_ID id) {
    return id == op::sma_raw || id == op::wma_raw || id == op::mma_raw || id == op::smm_raw;
}

/// Two windows added; the sum 2147483647 and anything beyond it is stored as 0.
std::int32_t window_sum(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t(a) + std::int64_t(b);
    return sum >= 2147483647 ? 0 : static_cast<std::int32_t>(sum);
}

/// The variable node for the input that a raw-variable history node reads.
Expression input_variable(const Op& raw, const Context& context) {
    return make_variable(context.input_of_raw_variable(context.raw_variable_index(raw.misc_index)));
}

bool is_single_delay(const Expression& e) { return e.op.id == op::delay_expr && e.args.size() == 1; }

bool collapse_node(Expression& node, const Context& context) {
    const op::OP_ID id = node.op.id;
    const auto window = [&context](const Expression& e) { return context.history_window(e.op.integer); };

    if (is_expr_window_op(id)) {
        if (node.args.empty() || window(node) > 1) return false;
        node = std::move(node.args[0]);
        return true;
    }
    if (is_raw_window_op(id) || id == op::delay_raw) {
        const std::int32_t limit = id == op::delay_raw ? 0 : 1;
        if (window(node) > limit) return false;
        node = input_variable(node.op, context);
        return true;
    }
    if (!is_single_delay(node)) return false;

    bool changed = false;
    if (window(node) == 0) {
        node = std::move(node.args[0]);
        changed = true;
    }
    if (is_single_delay(node) && node.args[0].op.id == op::delay_raw) {
        const Op inner = node.args[0].op;
        node.op.integer = window_sum(context.history_window(inner.integer), window(node));
        node.args[0] = input_variable(inner, context);
        changed = true;
    }
    if (is_single_delay(node) && is_single_delay(node.args[0])) {
        node.op.integer = window_sum(window(node), window(node.args[0]));
        node.args[0] = std::move(node.args[0].args[0]);
        changed = true;
    }
    return changed;
}

}  // namespace

bool collapse_history(Expression& e, const Context& context) {
    bool changed = false;
    walk_post_order(e, [&](Expression& node, const Expression*) { changed |= collapse_node(node, context); });
    return changed;
}

}  // namespace math
