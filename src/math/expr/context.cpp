/*
 * Implements Context's operator table, the mapping of raw-variable and history indices,
 * per-function context copies and the Boost archive form. clear_ops and add_op keep
 * op_complexities indexable by operator id. The index helpers fold any integer into a valid range
 * with abs and modulo. Loading reads the fields in the order save writes them, gives older
 * versions defaults, then lets fix_after_load repair sizes, while a thread-local counter limits
 * how deeply function contexts may nest.
 */
#include "math/expr/context.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include "kel/bounded_list.hpp"
#include "kel/nesting_guard.hpp"
#include "kel/text_iarchive.hpp"

namespace math {

// resize keeps existing entries, so the complexities of the cleared operators stay in the table;
// it only truncates or pads with 1.0.
void Context::clear_ops() {
    ops.clear();
    op_complexities.resize(op::op_count, 1.0);
}

// The id is enabled even when invalid; the resize before the store keeps the indexed write inside
// the table.
void Context::add_op(op::OP_ID id, double complexity) {
    ops.push_back(id);
    if (op::is_valid(id)) {
        if (op_complexities.size() != static_cast<std::size_t>(op::op_count))
            op_complexities.resize(op::op_count, 1.0);
        op_complexities[static_cast<std::size_t>(id)] = complexity;
    }
}

// Recursion reaches function contexts of function contexts, so the whole tree shares the same
// limits.
void Context::set_history(std::int32_t max_history_offset_, std::int32_t num_raw_variables_) {
    max_history_offset = max_history_offset_;
    num_raw_variables = num_raw_variables_;
    for (Context& f : function_context) f.set_history(max_history_offset_, num_raw_variables_);
}

// Checks both the table size and op_count, so a short table still answers 1.0 rather than reading
// out of range.
double Context::op_complexity(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= op_complexities.size() || id >= op::op_count) return 1.0;
    return op_complexities[static_cast<std::size_t>(id)];
}

// Example: num_raw_variables 0 and allowed_raw_vars {0, 3, 1} give 4.
std::int32_t Context::raw_variable_count() const {
    if (num_raw_variables != 0) return num_raw_variables;
    if (allowed_raw_vars.empty()) return 0;
    const std::int32_t largest = *std::max_element(allowed_raw_vars.begin(), allowed_raw_vars.end());
    // A largest entry of INT32_MAX cannot have one more; treat it as the count.
    return largest == INT32_MAX ? largest : largest + 1;
}

// Example: misc_index -7 with 4 raw variables gives 7 % 4 = 3.
std::int32_t Context::raw_variable_index(std::int32_t misc_index) const {
    const std::int64_t count = raw_variable_count();
    if (count <= 0) return 0;
    // 64-bit so that abs of the most negative 32-bit value stays defined.
    return static_cast<std::int32_t>(std::llabs(static_cast<long long>(misc_index)) % count);
}

// Results lie in [0, max_history_offset]: with offset 3 the span is 4, and integer -9 gives 1.
std::int32_t Context::history_window(std::int32_t integer) const {
    if (max_history_offset < 1) return 0;
    const std::int64_t span = static_cast<std::int64_t>(max_history_offset) + 1;
    return static_cast<std::int32_t>(std::llabs(static_cast<long long>(integer)) % span);
}

std::int32_t Context::raw_variable_of_input(std::int32_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= allowed_raw_vars.size()) return -1;
    return allowed_raw_vars[static_cast<std::size_t>(i)];
}

// With duplicate entries the first matching input wins.
std::int32_t Context::input_of_raw_variable(std::int32_t k) const {
    const auto it = std::find(allowed_raw_vars.begin(), allowed_raw_vars.end(), k);
    return it == allowed_raw_vars.end() ? -1 : static_cast<std::int32_t>(it - allowed_raw_vars.begin());
}

// Needs k inside the raw-variable count and at least one input derived from it.
bool Context::is_allowed_raw(std::int32_t k) const {
    return k >= 0 && k < raw_variable_count() && input_of_raw_variable(k) >= 0;
}

bool Context::has_variable_name(const std::string& name) const {
    return std::find(variable_names.begin(), variable_names.end(), name) != variable_names.end();
}

// variable_names, function_context, num_functions and num_inputs stay those of this context.
Context Context::context_for_function(std::int32_t i) const {
    Context c = *this;
    if (i < 0 || static_cast<std::size_t>(i) >= function_context.size()) return c;
    const Context& f = function_context[static_cast<std::size_t>(i)];
    c.ops = f.ops;
    c.op_complexities = f.op_complexities;
    c.allowed_raw_vars = f.allowed_raw_vars;
    c.max_history_offset = f.max_history_offset;
    c.num_raw_variables = f.num_raw_variables;
    return c;
}

// Example: {"x", "y"} gives "x;y", and no names give an empty string.
std::string Context::key_text() const {
    std::string text;
    for (std::size_t i = 0; i < variable_names.size(); ++i) {
        if (i > 0) text += ';';
        text += variable_names[i];
    }
    return text;
}

// A size mismatch replaces allowed_raw_vars with the identity map, so input i derives from raw
// variable i.
void Context::fix_after_load(unsigned version) {
    if (op_complexities.size() != static_cast<std::size_t>(op::op_count))
        op_complexities.resize(op::op_count, 1.0);
    if (allowed_raw_vars.size() != variable_names.size()) {
        allowed_raw_vars.resize(variable_names.size());
        for (std::size_t i = 0; i < allowed_raw_vars.size(); ++i)
            allowed_raw_vars[i] = static_cast<std::int32_t>(i);
    }
    if (version < 2) {
        // Before version 2, max_history_offset counted the current row too.
        if (num_raw_variables == 0) num_raw_variables = raw_variable_count();
        // Example: a stored 3 becomes 2, and 1 or 0 becomes 0; the count is fixed first so the
        // function contexts receive it too.
        set_history(max_history_offset >= 2 ? max_history_offset - 1 : 0, num_raw_variables);
    }
}

// ---- Archive ------------------------------------------------------------------

namespace {

// Counts the Context loads in progress on this thread; being thread-local, concurrent loads on
// other threads do not add to it.
thread_local std::size_t context_load_depth = 0;


}  // namespace

template <class Archive>
void Context::save(Archive& ar, unsigned) const {
    using boost::serialization::make_nvp;
    kel::save_list(ar, "variable_names", variable_names);
    kel::save_list(ar, "ops", ops);
    kel::save_list(ar, "op_complexities", op_complexities);
    kel::save_list(ar, "function_context", function_context);
    ar << make_nvp("num_functions", num_functions);
    ar << make_nvp("num_inputs", num_inputs);
    kel::save_list(ar, "allowed_raw_vars", allowed_raw_vars);
    ar << make_nvp("max_history_offset", max_history_offset);
    ar << make_nvp("num_raw_variables", num_raw_variables);
}

template <class Archive>
void Context::load(Archive& ar, unsigned version) {
    using boost::serialization::make_nvp;
    // The guard comes before function_context is read, because each element loads a Context
    // through this same method.
    kel::Nesting_guard guard(context_load_depth, Context::max_archive_depth, "function contexts nested too deeply");
    kel::serialize_list(ar, "variable_names", variable_names);
    kel::serialize_list(ar, "ops", ops);
    kel::serialize_list(ar, "op_complexities", op_complexities);
    kel::serialize_list(ar, "function_context", function_context);
    ar >> make_nvp("num_functions", num_functions);
    ar >> make_nvp("num_inputs", num_inputs);
    // Version-0 archives lack these three fields; the cleared list makes fix_after_load rebuild
    // the identity map over variable_names.
    if (version >= 1) {
        kel::serialize_list(ar, "allowed_raw_vars", allowed_raw_vars);
        ar >> make_nvp("max_history_offset", max_history_offset);
        ar >> make_nvp("num_raw_variables", num_raw_variables);
    } else {
        allowed_raw_vars.clear();
        max_history_offset = 0;
        num_raw_variables = 0;
    }
    fix_after_load(version);
}

template <class Archive>
void Context::serialize(Archive& ar, unsigned version) {
    // Sends an output archive to save and an input archive to load, with the stored class version.
    boost::serialization::split_member(ar, *this, version);
}

GLIMRA_INSTANTIATE_SERIALIZE(Context)

}  // namespace math
