/*
 * Turns an evolved solution into what a client sees: its measures under the search settings, a
 * text that lists each function's program, and a formula ready to show. display_solution first
 * picks the display settings. It reads the solution text back in the report settings and takes
 * those settings only when the result uses a normalised variable. It then builds the full
 * expression in the chosen settings, reprints it and parses it in the report context.
 * summarize_solution packs the measures and the "%.4g" display text into a solution_info.
 */
#include "glimra/solution_summary.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "evo/engine/evaluate.hpp"
#include "evo/engine/solution_text.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/op.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"
#include "math/expr/rewrite.hpp"
#include "math/expr/simplifier.hpp"

namespace glimra {

namespace {

// A function without its own entry in function_context is printed in the shared context, so an
// empty function_context makes every function use `c`.
const math::Context& function_context(const evo::Settings& settings, std::size_t i) {
    const math::Context& c = settings.context;
    return i < c.function_context.size() ? c.function_context[i] : c;
}

/// The target of `settings` with the solution's programs put in, simplified
/// and flattened as the settings' display properties say.
math::Expression full_expression(const evo::Solution& s, const evo::Settings& settings) {
    // Programs are put into the target before any simplification, so simplification sees the whole
    // relationship rather than each program alone.
    math::Expression e = math::inline_functions(settings.target, s.equations, settings.context);
    // When display simplifications are off, the inlined expression is returned as is, not
    // simplified and not flattened.
    if (settings.display_simplifications()) {
        math::simplify_expression(e, settings.working_data, settings.context, settings.expanding_simplifications());
        math::flatten(e);
    }
    return e;
}

bool input_normalized(const evo::Settings& settings, std::int32_t input) {
    // A negative or out-of-range index, such as -1 or one past the last variable option, counts as
    // not normalised instead of indexing out of bounds.
    if (input < 0 || static_cast<std::size_t>(input) >= settings.variable_options.size()) return false;
    return settings.variable_options[static_cast<std::size_t>(input)].normalized;
}

/// Whether a variable of `e` (read directly or through a raw-variable
/// history node) is one the settings normalise.
bool uses_normalized_variable(const math::Expression& e, const evo::Settings& settings) {
    const math::Context& context = settings.context;
    // The walk uses an explicit stack instead of recursion, so a deep expression does not deepen
    // the call stack. Visiting order does not matter, because the first normalised variable found
    // ends the walk.
    std::vector<const math::Expression*> stack{&e};
    while (!stack.empty()) {
        const math::Expression* node = stack.back();
        stack.pop_back();
        if (node->op.id == math::op::variable && input_normalized(settings, node->op.x_index)) return true;
        // A raw history node names its variable only through misc_index. That index is mapped to a
        // raw variable and then to its input before the normalisation flag is checked.
        if (math::op::is_raw_history_op(node->op.id) &&
            input_normalized(settings,
                             context.input_of_raw_variable(context.raw_variable_index(node->op.misc_index))))
            return true;
        for (const math::Expression& a : node->args) stack.push_back(&a);
    }
    return false;
}

}  // namespace

const math::Expression& Solution_display::shown() const {
    // Only an equation_equal node with exactly two arguments yields its right side; any other
    // formula is returned whole, even when right_side_only is set.
    if (right_side_only && formula.op.id == math::op::equation_equal && formula.args.size() == 2)
        return formula.args[1];
    return formula;
}

Solution_measures measure_solution(const evo::Solution& s, const evo::Search_settings& search) {
    Solution_measures m;
    m.complexity = evo::solution_complexity(s, search);
    m.fitness = evo::evaluate_metric(search.fitness_metric, s.equations, search.training_data, search);
    return m;
}

std::string solution_text(const evo::Solution& s, const evo::Settings& settings) {
    // A negative function count is clamped to zero and gives an empty text.
    const std::size_t functions = static_cast<std::size_t>(std::max(settings.context.num_functions, 0));
    std::string text;
    for (std::size_t i = 0; i < functions; ++i) {
        if (i) text += ", ";
        text += "f";
        // One function prints as "f", several as "f0", "f1" and so on, matching the header's
        // format.
        if (functions > 1) text += std::to_string(i);
        text += " = ";
        // A solution short of programs shows what reading treats it as.
        const math::Bytecode program = i < s.equations.size() ? s.equations[i] : math::Bytecode();
        text += math::print_program(program, function_context(settings, i), "%.10g");
    }
    return text;
}

Solution_display display_solution(const evo::Solution& s, const evo::Search_settings& search,
                                  const evo::Report_settings& report, const std::string& format) {
    // Display settings: the report settings when the solution, read there,
    // uses a normalised variable, so the formula shows it as received.
    const evo::Settings* z = &search;
    evo::Solution in_report;
    math::Expression full;
    bool have_full = false;
    // If the text does not read in the report settings, or the reading uses no normalised
    // variable, `z` stays on the search settings and `s` itself is expanded below.
    if (evo::read_solution_text(solution_text(s, search), report, in_report)) {
        math::Expression e = full_expression(in_report, report);
        if (uses_normalized_variable(e, report)) {
            z = &report;
            full = std::move(e);
            have_full = true;
        }
    }
    if (!have_full) full = full_expression(s, search);

    Solution_display out;
    math::Expression shown;
    // Printing with "%.15g" and parsing again moves the formula into the report context's variable
    // names. A parse result of -1 is treated as the whole text having been read; any other result
    // keeps the step-2 expression and its context.
    if (math::parse(math::print_plain(full, z->context, "%.15g"), report.context, shown) == -1) {
        math::simplify_expression_without_data(shown, report.context, report.expanding_simplifications());
        math::collapse_history(shown, report.context);
        math::flatten(shown);
        out.formula = std::move(shown);
        out.context = report.context;
    } else {
        out.formula = std::move(full);
        out.context = z->context;
    }
    out.text = math::print_plain(out.formula, out.context, format);
    // The cut goes by z's function count, not the report context's. Everything up to and including
    // the first '=' is erased, so "f = x + 1" becomes " x + 1".
    if (z->context.num_functions == 1) {
        const std::size_t equals = out.text.find('=');
        if (equals != std::string::npos) {
            out.text.erase(0, equals + 1);
            out.right_side_only = true;
        }
    }
    return out;
}

solution_info summarize_solution(const evo::Solution& s, std::int64_t age, const evo::Search_settings& search,
                                 const evo::Report_settings& report, std::size_t rows) {
    const Solution_measures m = measure_solution(s, search);
    solution_info info;
    info.text_ = display_solution(s, search, report, "%.4g").text;
    info.complexity_ = static_cast<float>(m.complexity);
    info.fitness_ = static_cast<float>(m.fitness);
    // Age is clamped into the unsigned range: a negative age gives 0, and anything above the
    // unsigned int maximum gives that maximum.
    const std::int64_t most = std::numeric_limits<unsigned int>::max();
    info.age_ = static_cast<unsigned int>(std::clamp<std::int64_t>(age, 0, most));
    // The score is computed from the float-rounded complexity and fitness, the same values the
    // client receives.
    info.score_ = solution_score(info.complexity_, info.fitness_, rows);
    return info;
}

}  // namespace glimra
