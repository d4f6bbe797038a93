#include "math/expr/simplifier.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/simplifier_engine.hpp"
#include "math/expr/simplifier_terms.hpp"

namespace math {

namespace simplify_detail {

namespace {

/// The structural operators (variables, constants, complexity, contains,
/// contains_op) take the shape of their arguments as their value, so
/// rewriting inside them, even into an equal formula, would change it.
bool shape_matters(const Expression& e) { return op::is_structural_op(e.op.id); }

bool context_allows(const Context& context, op::OP_ID id) {
    return context.ops.empty() || std::find(context.ops.begin(), context.ops.end(), id) != context.ops.end();
}

}  // namespace

Simplifier_engine::Simplifier_engine(const Data_set& data, const Context& context, bool expanding)
    : data_(data),
      context_(context),
      expanding_(expanding),
      allow_constants_(context_allows(context, op::constant)),
      allow_integers_(context_allows(context, op::integer)),
      can_fold_statistics_(data.rows() > 0) {}

bool Simplifier_engine::spend(const Expression& e) {
    if (spent_ >= budget_) return false;
    spent_ += e.node_count();
    return true;
}

Expression Simplifier_engine::number(double v) const { return make_number(v, allow_constants_, allow_integers_); }

void Simplifier_engine::pre_pass(Expression& e, std::size_t depth) {
    if (depth >= max_simplify_depth) return;
    if (shape_matters(e)) return;
    for (Expression& a : e.args) pre_pass(a, depth + 1);
    for (int round = 0; round < max_iterations; ++round) {
        if (!spend(e)) return;
        bool changed = normal_form(e);
        if (e.op.id == op::add || e.op.id == op::multiply) changed = sort_args(e, Order::canonical) || changed;
        if (!changed) return;
    }
}

bool Simplifier_engine::apply_rules(Expression& e) {
    return identities(e) || absolute_values(e) || normal_form(e) || canonical_order(e) || fold_constants(e) ||
           fractions(e) || exponentials(e) || logarithms(e) || integer_fractions(e) || cancellation(e) ||
           like_terms(e);
}

Simplifier_engine::Loop_result Simplifier_engine::main_loop(Expression& e, std::size_t depth) {
    Loop_result result;
    if (depth >= max_simplify_depth) {
        result.settled = true;
        return result;
    }
    // An argument whose own loop settled, and which no rule here has touched
    // since, would come back unchanged: it is not run again. Without this a
    // change deep in a long chain would re-run every level above it.
    std::vector<char> settled(e.args.size(), shape_matters(e) ? 1 : 0);
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        if (!spend(e)) return result;
        if (apply_rules(e)) {
            result.changed = true;
            settled.assign(e.args.size(), shape_matters(e) ? 1 : 0);
            continue;
        }
        bool argument_changed = false;
        for (std::size_t i = 0; i < e.args.size(); ++i) {
            if (settled[i]) continue;
            const Loop_result r = main_loop(e.args[i], depth + 1);
            argument_changed = argument_changed || r.changed;
            settled[i] = r.settled;
        }
        if (argument_changed) {
            result.changed = true;
            continue;
        }
        if (expanding_ && expansion(e)) {
            result.changed = true;
            settled.assign(e.args.size(), shape_matters(e) ? 1 : 0);
            continue;
        }
        result.settled = true;
        return result;
    }
    return result;
}

void Simplifier_engine::post_pass(Expression& e, std::size_t depth) {
    if (depth >= max_simplify_depth) return;
    if (shape_matters(e)) return;
    for (Expression& a : e.args) post_pass(a, depth + 1);
    for (int round = 0; round < max_iterations; ++round) {
        if (!spend(e)) return;
        if ((e.op.id == op::add || e.op.id == op::multiply) && sort_args(e, Order::display)) continue;
        if (!display_rules(e, depth)) return;
    }
}

void collapse(Expression& e, double empty_value) {
    if (e.args.size() == 1) {
        Expression only = std::move(e.args[0]);
        e = std::move(only);
    } else if (e.args.empty()) {
        e = make_constant(empty_value);
    }
}

}  // namespace simplify_detail

bool simplify_expression(Expression& e, const Data_set& data, const Context& context, bool expanding) {
    const Expression original = e;
    simplify_detail::Simplifier_engine engine(data, context, expanding);
    // Each pass gets the whole budget, so that a main loop that ran out still
    // leaves a tree in display form.
    engine.pre_pass(e, 0);
    engine.reset_budget();
    engine.main_loop(e, 0);
    engine.reset_budget();
    engine.post_pass(e, 0);
    return e != original;
}

bool simplify_expression_without_data(Expression& e, const Context& context, bool expanding) {
    static const Data_set empty;
    return simplify_expression(e, empty, context, expanding);
}

}  // namespace math
