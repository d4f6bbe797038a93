#include "evo/settings/expression_denormalizer.hpp"

#include <cmath>
#include <utility>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression_visitor.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/rewrite.hpp"

namespace evo {

namespace {

/// Whether a node reads the data: a variable, a raw-variable history node,
/// or an operator whose value depends on the data set as a whole.
bool reads_data(const math::Expression& e) {
    struct Finder : math::Expression_visitor {
        bool found = false;
        bool visit(const math::Expression& node) override {
            const math::op::OP_ID id = node.op.id;
            found = found || id == math::op::variable || math::op::is_raw_history_op(id) ||
                    math::op::is_statistic_op(id) || math::op::is_structural_op(id) || id == math::op::N ||
                    id == math::op::density || id == math::op::f_;
            return !found;
        }
    } finder;
    e.accept(finder);
    return finder.found;
}

}  // namespace

bool normalization_text_applies(const std::string& text, const math::Context& context) {
    const math::Expression e = math::parse_expression(text, context);
    if (e.op.id == math::op::constant && e.args.empty()) return std::isfinite(e.op.real);
    if (reads_data(e)) return true;
    // A formula of numbers alone has one value, whatever the row: one row
    // without columns is enough to learn it.
    math::Data_set one_row;
    one_row.series.resize(1);
    one_row.series[0].x.resize(1, 1);
    one_row.series[0].x[0][0] = 0.0;
    return std::isfinite(math::evaluate_tree(e, one_row, 0, 0, context));
}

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
    const bool shift = n.offset_applied && normalization_text_applies(n.offset, context_);
    const bool divide = n.scale_applied && normalization_text_applies(n.scale, context_);
    math::denormalize_node(node, shift ? n.offset : zero, divide ? n.scale : one, context_);
    changed_ = true;
}

}  // namespace evo
