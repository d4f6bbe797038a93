#include "math/expr/rewrite.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/op.hpp"
#include "math/expr/rewrite_walk.hpp"

namespace math {
namespace {

// Every rule here leaves the value that the tree evaluator gives unchanged
// at every row. The evaluator reads an expression-form node's `integer` as
// it is stored (delay(e, 6) looks back six rows even where the history depth
// is 5), and only the raw-variable forms take their window modulo the depth;
// so the expression forms are judged by the stored integer.

bool is_expr_window_op(op::OP_ID id) {
    return id == op::sma_expr || id == op::wma_expr || id == op::mma_expr || id == op::smm_expr;
}

/// The raw-variable windows that give the value itself over one row. mma is
/// not among them: read pointwise it scales its oldest value, so over one
/// row it is 0.999 times the value.
bool is_raw_plain_window_op(op::OP_ID id) {
    return id == op::sma_raw || id == op::wma_raw || id == op::smm_raw;
}

bool is_single_delay(const Expression& e) { return e.op.id == op::delay_expr && e.args.size() == 1; }

/// Whether the value of `e`, or of its printed text read back, can depend on
/// where it is evaluated. Below an expression-form history operator the
/// evaluator rewrites raw-variable history nodes into their expression forms
/// (mma then starts from the unscaled oldest value), while at the top it
/// reads them pointwise. Only the nodes reached through kernel operators and
/// calls are affected: every other operator puts its own arguments on the
/// rewritten path. An expression-form mma of a lone variable counts too: it
/// prints as mma(x, n), which reads back as the raw-variable form.
bool depends_on_path(const Expression& e) {
    std::vector<const Expression*> pending{&e};
    while (!pending.empty()) {
        const Expression* node = pending.back();
        pending.pop_back();
        const op::OP_ID id = node->op.id;
        if (op::is_raw_history_op(id)) return true;
        if (id == op::mma_expr && !node->args.empty() && node->args[0].op.id == op::variable) return true;
        if (!op::is_kernel_op(id) && id != op::f_) continue;
        for (const Expression& a : node->args) pending.push_back(&a);
    }
    return false;
}

/// The input whose variable node reads what a raw-variable history node
/// reads, or -1. The node must be readable under the context (it is NaN
/// otherwise), and its raw variable k must come into the formula as input k:
/// read pointwise the node takes data column k, below an offset it takes the
/// column of the raw variable's input, and a variable node takes the latter.
std::int32_t input_read_alike(const Op& raw, const Context& context) {
    const std::int32_t k = context.raw_variable_index(raw.misc_index);
    if (context.raw_variable_count() <= 0 || context.max_history_offset < 1 || !context.is_allowed_raw(k))
        return -1;
    return context.input_of_raw_variable(k) == k ? k : -1;
}

/// The integer of one delay standing for two, when the sum is one that the
/// printers write as it is (a window of 0 to max_history_offset), so that
/// the collapsed text reads back to the same value. False otherwise,
/// including sums beyond 32 bits.
bool merged_delay(std::int64_t outer, std::int64_t inner, const Context& context, std::int32_t& merged) {
    const std::int64_t sum = outer + inner;
    if (sum < 0 || sum > INT32_MAX) return false;
    if (context.history_window(static_cast<std::int32_t>(sum)) != sum) return false;
    merged = static_cast<std::int32_t>(sum);
    return true;
}

/// One pass of the delay rules; true when one applied.
bool collapse_delay(Expression& node, const Context& context, bool keep_off_variables) {
    Expression& arg = node.args[0];
    if (node.op.integer == 0 && !depends_on_path(arg) && !(keep_off_variables && arg.op.id == op::variable)) {
        node = std::move(arg);
        return true;
    }
    std::int32_t merged = 0;
    if (arg.op.id == op::delay_raw) {
        // Below the delay the raw node reads its input's column, its window
        // rows further back.
        const std::int32_t input = input_read_alike(arg.op, context);
        if (input < 0 || !merged_delay(node.op.integer, context.history_window(arg.op.integer), context, merged))
            return false;
        node.op.integer = merged;
        arg = make_variable(input);
        return true;
    }
    if (is_single_delay(arg) && merged_delay(node.op.integer, arg.op.integer, context, merged)) {
        node.op.integer = merged;
        Expression inner = std::move(arg.args[0]);
        arg = std::move(inner);
        return true;
    }
    return false;
}

/// `parent` is the node above, or nullptr. A lone variable below an
/// expression-form mma prints as mma(x, n), which reads back as the
/// raw-variable form, whose oldest value is scaled; so no rule leaves a
/// variable there.
bool collapse_node(Expression& node, const Expression* parent, const Context& context) {
    const op::OP_ID id = node.op.id;
    const bool keep_off_variables = parent && parent->op.id == op::mma_expr;
    if (is_expr_window_op(id)) {
        // A window of one row is the argument at that row (the windows read
        // only their first argument); a window of 0 is NaN.
        if (node.args.empty() || (node.op.integer != 1 && node.op.integer != -1) || depends_on_path(node.args[0]))
            return false;
        if (keep_off_variables && node.args[0].op.id == op::variable) return false;
        Expression arg = std::move(node.args[0]);
        node = std::move(arg);
        return true;
    }
    if (is_raw_plain_window_op(id) || id == op::delay_raw) {
        if (keep_off_variables) return false;
        const std::int32_t rows = id == op::delay_raw ? 0 : 1;
        if (context.history_window(node.op.integer) != rows) return false;
        const std::int32_t input = input_read_alike(node.op, context);
        if (input < 0) return false;
        node = make_variable(input);
        return true;
    }
    bool changed = false;
    while (is_single_delay(node) && collapse_delay(node, context, keep_off_variables)) changed = true;
    return changed;
}

}  // namespace

bool collapse_history(Expression& e, const Context& context) {
    bool changed = false;
    walk_post_order(e, [&](Expression& node, const Expression* parent) {
        changed |= collapse_node(node, parent, context);
    });
    return changed;
}

}  // namespace math
