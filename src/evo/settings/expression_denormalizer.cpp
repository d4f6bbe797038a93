#include "evo/settings/expression_denormalizer.hpp"

#include <cmath>
#include <utility>

#include "math/expr/context.hpp"
#include "math/expr/expression_visitor.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/rewrite.hpp"

namespace evo {

namespace {

/// `text`, or `neutral` when the text reads as a non-finite constant, which
/// the data preparation never applied to the column.
const std::string& applied_text(const std::string& text, const std::string& neutral, const math::Context& context) {
    const math::Expression e = math::parse_expression(text, context);
    const bool non_finite = e.op.id == math::op::constant && e.args.empty() && !std::isfinite(e.op.real);
    return non_finite ? neutral : text;
}

}  // namespace

Expression_denormalizer::Expression_denormalizer(const math::Context& context,
                                                 std::vector<Normalization> normalizations)
    : context_(context), normalizations_(std::move(normalizations)) {}

void Expression_denormalizer::leave(math::Expression& node) {
    if (node.op.id != math::op::variable && !math::op::is_raw_history_op(node.op.id)) return;
    // The finder owns the key rule (raw-variable index, or the bare
    // misc_index without raw numbering); a bare leaf gives exactly one key.
    math::var_finder finder(context_);
    math::Expression(node.op).accept(finder);
    if (finder.counts().empty()) return;
    const int key = finder.counts().begin()->first;
    if (key < 0 || static_cast<std::size_t>(key) >= normalizations_.size()) return;
    const Normalization& n = normalizations_[static_cast<std::size_t>(key)];
    if (!n.normalized) return;
    static const std::string zero = "0";
    static const std::string one = "1";
    math::denormalize_node(node, applied_text(n.offset, zero, context_), applied_text(n.scale, one, context_),
                           context_);
    changed_ = true;
}

}  // namespace evo
