/*
 * Holds a target expression together with its context, data and per-variable and per-function
 * options, and derives search and report settings from it. Installing a target runs
 * build_functions, which sizes and names one function context per f_ index called in the target.
 * apply_building_blocks then copies the enabled operators and their complexities into those
 * contexts and into the shared context. set_data installs column names before the data and then
 * prepares. drop_unused_columns removes columns that no expression reads and renumbers the
 * references that remain. Both make_ methods copy the settings and call begin_derivation before
 * anything else.
 */
#include "evo/settings/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <thread>
#include <utility>

#include "evo/settings/computed_var_creator.hpp"
#include "evo/settings/expression_denormalizer.hpp"
#include "math/data/data_edit.hpp"
#include "math/expr/expression_mutator.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace evo {

namespace {

int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown, and at least one island is always
    // used.
    return n > 0 ? static_cast<int>(n) : 1;
}

/// The f_ nodes of `e` in pre-order (a node before its arguments, arguments
/// left to right).
std::vector<const math::Expression*> function_calls(const math::Expression& e) {
    // The explicit stack avoids recursion. Arguments are pushed in reverse, so the leftmost one is
    // popped first, which gives pre-order.
    std::vector<const math::Expression*> calls;
    std::vector<const math::Expression*> stack{&e};
    while (!stack.empty()) {
        const math::Expression* node = stack.back();
        stack.pop_back();
        if (node->op.id == math::op::f_) calls.push_back(node);
        for (auto it = node->args.rbegin(); it != node->args.rend(); ++it) stack.push_back(&*it);
    }
    return calls;
}

/// Highest function index called by `e`, -1 without calls.
long long highest_function(const std::vector<const math::Expression*>& calls) {
    long long highest = -1;
    for (const auto* c : calls) highest = std::max<long long>(highest, c->op.misc_index);
    return highest;
}

// Only a leaf constant or integer node can match. An integer is compared with the double value.
bool is_number(const math::Expression& e, double value) {
    if (!e.args.empty()) return false;
    if (e.op.id == math::op::constant) return e.op.real == value;
    if (e.op.id == math::op::integer) return e.op.integer == value;
    return false;
}

// New entries copy the first element, so added functions inherit the first function's setup; for
// example, [A] resized to 3 becomes [A, A, A]. The copy is taken before resize, because resize may
// reallocate and invalidate a reference to the front. An empty vector gets default entries.
template <class T>
void resize_like_first(std::vector<T>& v, std::size_t n) {
    if (v.empty()) {
        v.resize(n);
        return;
    }
    const T first = v.front();
    v.resize(n, first);
}

/// Renumbers variable references after columns were removed: `shift[k]` is
/// the number of removed columns below key k.
class Renumber : public math::Expression_mutator {
public:
    // Both references are kept, so before and shift must outlive the mutator.
    Renumber(const math::Context& before, const std::vector<int>& shift) : before_(before), shift_(shift) {}

    void leave(math::Expression& node) override {
        if (node.op.id == math::op::variable) {
            node.op.x_index = moved(node.op.x_index);
        } else if (math::op::is_raw_history_op(node.op.id)) {
            // A raw history operator's misc_index is first mapped to its raw variable key through
            // the old context and then shifted.
            node.op.misc_index = moved(before_.raw_variable_index(node.op.misc_index));
        }
    }

private:
    // Negative keys are left unchanged. Keys past the end of shift use its last entry. For
    // example, shift [0,0,1,1] maps key 3 to 2.
    std::int32_t moved(std::int32_t key) const {
        if (key < 0 || shift_.empty()) return key;
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(key), shift_.size() - 1);
        return key - shift_[k];
    }

    const math::Context& before_;
    const std::vector<int>& shift_;
};

}  // namespace

Settings::Settings(std::string name_) : name(std::move(name_)), island_count(hardware_threads()) {}

// ---- Target and building blocks ------------------------------------------

void Settings::set_target(const math::Expression& new_target, bool normalize) {
    target = new_target;
    // Preparation runs only when build_functions rebuilt the functions. A target without f_ calls
    // is stored without preparing.
    if (build_functions()) prepare(false, normalize);
}

bool Settings::build_functions() {
    const auto calls = function_calls(target);
    const long long highest = highest_function(calls);
    // Without calls, and for indices no real target uses (whose count could
    // not even be allocated), the function setup stays as it is.
    if (highest < 0 || highest >= max_functions) return false;
    const int count = static_cast<int>(highest) + 1;

    context.num_functions = count;
    resize_like_first(context.function_context, static_cast<std::size_t>(count));
    resize_like_first(function_options, static_cast<std::size_t>(count));

    // A function's arity is the largest argument count among its calls. The reference is the last
    // call in pre-order, and its arguments name the inputs only when it has that full arity.
    for (int i = 0; i < count; ++i) {
        std::size_t arity = 0;
        const math::Expression* reference = nullptr;
        for (const auto* c : calls) {
            if (c->op.misc_index != i) continue;
            arity = std::max(arity, c->args.size());
            reference = c;
        }
        math::Context& fc = context.function_context[static_cast<std::size_t>(i)];
        fc.variable_names.clear();
        fc.allowed_raw_vars.clear();
        const bool named = reference && reference->args.size() == arity;
        for (std::size_t j = 0; j < arity; ++j) {
            // A plain variable argument keeps its printed name and its raw column. Any other
            // argument is shown in parentheses and gets raw index -1. Without a full-arity
            // reference, inputs are named _0, _1 and so on.
            const math::Expression* arg = reference && j < reference->args.size() ? &reference->args[j] : nullptr;
            const bool plain = arg && arg->op.id == math::op::variable;
            if (named && plain)
                fc.variable_names.push_back(math::print_plain(*arg, context, "%.10g"));
            else if (named)
                fc.variable_names.push_back("(" + math::print_plain(*arg, context, "%.10g") + ")");
            else
                fc.variable_names.push_back("_" + std::to_string(j));
            fc.allowed_raw_vars.push_back(plain ? arg->op.x_index : -1);
        }
        fc.num_inputs = static_cast<std::int32_t>(arity);
    }
    // Building blocks are applied only after every function context has been resized and named.
    apply_building_blocks();
    return true;
}

void Settings::apply_building_blocks() {
    // Taking the minimum of the three sizes keeps a mismatch between them from indexing past any
    // vector.
    const std::size_t count = std::min({static_cast<std::size_t>(std::max(context.num_functions, 0)),
                                        context.function_context.size(), function_options.size()});
    if (context.op_complexities.size() != static_cast<std::size_t>(math::op::op_count))
        context.op_complexities.resize(static_cast<std::size_t>(math::op::op_count), 1.0);
    for (std::size_t i = 0; i < count; ++i) {
        math::Context& fc = context.function_context[i];
        const Function_options& fo = function_options[i];
        fc.clear_ops();
        for (int k = 0; k < math::op::op_count; ++k) {
            const Op_options o = static_cast<std::size_t>(k) < fo.ops.size() ? fo.ops[static_cast<std::size_t>(k)] : Op_options{};
            fc.op_complexities[static_cast<std::size_t>(k)] = o.complexity;
            // Every function writes the shared table in turn, so the last function's complexities
            // are the ones that remain.
            context.op_complexities[static_cast<std::size_t>(k)] = o.complexity;
            // Disabled operators still record their complexity.
            if (!o.enabled) continue;
            const auto id = static_cast<math::op::OP_ID>(k);
            fc.ops.push_back(id);
            // Collected across functions and calls, each operator once, so
            // repeated derivations do not grow the list.
            if (std::find(context.ops.begin(), context.ops.end(), id) == context.ops.end()) context.ops.push_back(id);
        }
    }
}

// True when the target itself uses history, or when any function context allows a history
// operator.
bool Settings::uses_history_operators() const {
    if (target.uses_history()) return true;
    for (const auto& fc : context.function_context)
        for (math::op::OP_ID id : fc.ops)
            if (math::op::is_history_op(id)) return true;
    return false;
}

// ---- Data --------------------------------------------------------------------

Preparation Settings::set_data(const math::text_table& table, bool skip_cleaning) {
    return set_data(math::data_from_text_table(table), skip_cleaning);
}

Preparation Settings::set_data(math::Text_table_data loaded, bool skip_cleaning) {
    // Names are installed before the data, and preparation then normalises.
    set_variables(std::move(loaded.names));
    data = std::move(loaded.data);
    return prepare(skip_cleaning, true);
}

void Settings::set_variables(std::vector<std::string> names) {
    context.variable_names = std::move(names);
    context.num_inputs = static_cast<std::int32_t>(context.variable_names.size());
    // Every column is a raw variable as received, numbered like the inputs.
    context.allowed_raw_vars.resize(context.variable_names.size());
    for (std::size_t i = 0; i < context.allowed_raw_vars.size(); ++i)
        context.allowed_raw_vars[i] = static_cast<std::int32_t>(i);
    // Existing options keep their positions, and new columns get default options.
    variable_options.resize(context.variable_names.size());
}

// ---- Columns ----------------------------------------------------------------

namespace {

/// Every input for which uses_variable() is true.
std::set<int> variables_in_use(const Settings& settings) {
    // Scans the target, the weight expression, and the option texts of the variables those two
    // use. Variables named only inside an option text are added, but their own option texts are
    // not scanned.
    const auto& target = settings.target;
    const auto& context = settings.context;
    const auto& variable_options = settings.variable_options;
    std::set<int> used = target.variables_used(context);
    if (settings.has_weight_expression()) {
        const std::set<int> w =
            math::parse_expression(settings.weight_expression(), context).variables_used(context);
        used.insert(w.begin(), w.end());
    }
    std::set<int> all = used;
    for (int j : used) {
        if (j < 0 || static_cast<std::size_t>(j) >= variable_options.size()) continue;
        const Variable_options& o = variable_options[static_cast<std::size_t>(j)];
        std::vector<const std::string*> texts;
        if (o.smooth) texts.insert(texts.end(), {&o.smooth_along, &o.smooth_weight});
        if (o.normalized) texts.insert(texts.end(), {&o.normalized_offset, &o.normalized_scale});
        if (o.filter) texts.push_back(&o.filter_expression);
        for (const std::string* text : texts) {
            const std::set<int> v = math::parse_expression(*text, context).variables_used(context);
            all.insert(v.begin(), v.end());
        }
    }
    return all;
}

}  // namespace

// The set is recomputed on every call.
bool Settings::uses_variable(int input) const { return variables_in_use(*this).count(input) > 0; }

const std::vector<std::string>& Settings::metric_column_names() {
    // Columns with these names are kept whether or not anything uses them.
    static const std::vector<std::string> names = {"Ex",  "ex",  "Excursion", "excursion", "SmoothedPwr",
                                                   "SmoothedPower", "SmoothPwr", "SmoothPower", "PWR",
                                                   "Pwr", "pwr", "Power",     "power"};
    return names;
}

int Settings::drop_unused_columns() {
    const int columns = data.columns();
    const auto& keep_names = metric_column_names();
    // Decided on the settings as they are: removing an unused column never
    // makes another one used.
    std::vector<bool> drop(static_cast<std::size_t>(std::max(columns, 0)), false);
    // Once for all columns: a wide table would otherwise walk the target
    // once per column.
    const std::set<int> used = variables_in_use(*this);
    for (int i = columns - 1; i >= 0; --i) {
        const bool named = static_cast<std::size_t>(i) < context.variable_names.size() &&
                           std::find(keep_names.begin(), keep_names.end(),
                                     context.variable_names[static_cast<std::size_t>(i)]) != keep_names.end();
        drop[static_cast<std::size_t>(i)] = !named && !used.count(i);
    }
    // The old context is kept because Renumber needs its raw variable mapping.
    const math::Context before = context;
    int removed = 0;
    // Removing from the highest index down keeps the lower indices valid while erasing.
    for (int i = columns - 1; i >= 0; --i) {
        if (!drop[static_cast<std::size_t>(i)]) continue;
        const auto at = static_cast<std::ptrdiff_t>(i);
        math::remove_column(data, i);
        math::remove_column(working_data, i);
        if (static_cast<std::size_t>(i) < context.variable_names.size())
            context.variable_names.erase(context.variable_names.begin() + at);
        if (static_cast<std::size_t>(i) < context.allowed_raw_vars.size())
            context.allowed_raw_vars.erase(context.allowed_raw_vars.begin() + at);
        if (static_cast<std::size_t>(i) < variable_options.size())
            variable_options.erase(variable_options.begin() + at);
        ++removed;
    }
    if (removed == 0) return 0;

    // below[k]: removed columns below key k; the extra last entry serves
    // every key at or past the old column count.
    std::vector<int> below(drop.size() + 1, 0);
    // Prefix counts of dropped columns. For example, drop [F,T,F,T] gives below [0,0,1,1,2], so
    // key 2 becomes 1.
    for (std::size_t k = 0; k < drop.size(); ++k) below[k + 1] = below[k] + (drop[k] ? 1 : 0);
    Renumber renumber(before, below);
    math::apply_mutator(target, renumber);
    for (auto& raw : context.allowed_raw_vars) {
        if (raw < 0 || static_cast<std::size_t>(raw) >= drop.size()) continue;
        // A raw variable whose column was dropped becomes -1.
        raw = drop[static_cast<std::size_t>(raw)] ? -1 : raw - below[static_cast<std::size_t>(raw)];
    }
    context.num_inputs = static_cast<std::int32_t>(context.variable_names.size());
    // The history layout is recomputed for the new column count only when raw history variables
    // exist.
    if (context.num_raw_variables != 0) context.set_history(context.max_history_offset, data.columns());
    return removed;
}

// ---- Denormalisation ----------------------------------------------------------

namespace {

// A zero or non-finite scale counts as not applied.
bool scale_applied(double s) { return std::isfinite(s) && s != 0; }

}  // namespace

void Settings::denormalize_target() {
    std::vector<Normalization> normalizations;
    for (const auto& o : variable_options)
        normalizations.push_back({o.normalized, o.normalized_offset, o.normalized_scale,
                                  std::isfinite(o.normalized_offset_effective),
                                  scale_applied(o.normalized_scale_effective)});
    Expression_denormalizer denormalizer(context, normalizations);

    const bool equation = target.op.id == math::op::equation_equal && target.args.size() == 2;
    const math::Expression* left = equation ? &target.args[0] : nullptr;
    const int y = left && left->op.id == math::op::variable ? left->op.x_index : -1;
    if (y < 0 || static_cast<std::size_t>(y) >= variable_options.size() ||
        !variable_options[static_cast<std::size_t>(y)].normalized) {
        // When the target is not an equation whose left side is a normalised variable, the whole
        // expression is denormalised as it stands.
        math::apply_mutator(target, denormalizer);
        return;
    }
    // y = R was searched as (y - offset) / scale = R over normalised inputs:
    // the inputs of R are restated too, then R is scaled back.
    const Normalization& n = normalizations[static_cast<std::size_t>(y)];
    math::Expression right = target.args[1];
    math::apply_mutator(right, denormalizer);
    const math::Expression scale = math::parse_expression(n.scale, context);
    const math::Expression offset = math::parse_expression(n.offset, context);
    // Multiplying by 1 and adding 0 are skipped, so the result is R*scale + offset.
    if (n.scale_applied && normalization_text_applies(n.scale, context) && !is_number(scale, 1.0))
        right = math::make_multiply(std::move(right), scale);
    if (n.offset_applied && normalization_text_applies(n.offset, context) && !is_number(offset, 0.0))
        right = math::make_add(std::move(right), offset);
    target.args[1] = std::move(right);
}

// ---- Derived settings ---------------------------------------------------------

void Settings::begin_derivation() {
    // Reinstalls the target with normalisation, and pins the current history depth as an override
    // so that derived settings keep it.
    set_target(math::Expression(target), true);
    set_override_max_history_offset(std::max(context.max_history_offset, 0));
    const std::size_t count =
        std::min(static_cast<std::size_t>(std::max(context.num_functions, 0)), function_options.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto& ops = function_options[i].ops;
        // A list with fewer than three entries is brought to one entry per operator before its
        // leaf entries are read.
        if (ops.size() < 3) ops.resize(static_cast<std::size_t>(math::op::op_count));
        // A function needs some leaf to build a formula from.
        if (!ops[math::op::constant].enabled && !ops[math::op::integer].enabled && !ops[math::op::variable].enabled)
            ops[math::op::constant].enabled = true;
    }
}

std::shared_ptr<Search_settings> Settings::make_search_settings(std::vector<std::string>* unreplaced) const {
    // The order of steps matters here. Computed variables are replaced into working_data, unused
    // columns are dropped, statistics are computed, and data then takes working_data. After that,
    // options are reset to defaults, the weight expression is removed and the target is
    // reinstalled.
    auto s = std::make_shared<Search_settings>(*this);
    s->begin_derivation();
    Computed_var_creator creator(s->context, s->data, s->working_data, false);
    math::apply_mutator(s->target, creator);
    if (unreplaced) *unreplaced = creator.unreplaced();
    s->drop_unused_columns();
    s->working_data.compute_stats();
    s->data = s->working_data;
    // The input count is clamped so that assign never exceeds the number of named columns.
    const int inputs = std::clamp<int>(s->context.num_inputs, 0, static_cast<int>(s->context.variable_names.size()));
    s->variable_options.assign(static_cast<std::size_t>(inputs), Variable_options{});
    s->remove_weight_expression();
    s->set_target(math::Expression(s->target), true);
    return s;
}

std::shared_ptr<Report_settings> Settings::make_report_settings() const {
    auto r = std::make_shared<Report_settings>(*this);
    r->begin_derivation();
    // Prepares without normalising, because denormalize_target is applied to the target
    // afterwards.
    r->prepare(false, false);
    // Installing the same target again rebuilds the same functions; the
    // preparation it would repeat is the one just made, on the same data and
    // options, so only the functions are rebuilt.
    r->build_functions();
    // Whether history operators are used is judged on these source settings, not on the copy.
    r->split_data(uses_history_operators());
    r->denormalize_target();
    return r;
}

// ---- Properties -----------------------------------------------------------------

bool Settings::has_property(const std::string& path) const {
    // Paths are split at '.' characters, so "a.b" names child b of child a.
    return static_cast<bool>(properties.get_child_optional(boost::property_tree::ptree::path_type(path, '.')));
}

void Settings::remove_property(const std::string& path) {
    // Erasing by key removes every child with that last name. A missing parent makes the call do
    // nothing.
    const std::size_t dot = path.rfind('.');
    const std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
    if (dot == std::string::npos) {
        properties.erase(last);
        return;
    }
    auto parent = properties.get_child_optional(boost::property_tree::ptree::path_type(path.substr(0, dot), '.'));
    if (parent) parent->erase(last);
}

}  // namespace evo
