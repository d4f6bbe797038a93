#pragma once
/// math::Context: variable names, enabled operators and their complexities,
/// one context per unknown function, and the history limits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/serialization/version.hpp>

#include "math/expr/op.hpp"

namespace math {

/// What formulas may use and what they cost. Built from the settings, then
/// only read; a value type.
class Context {
public:
    /// Deepest nesting of function contexts accepted when loading
    /// (std::length_error beyond); real contexts nest one level.
    static constexpr std::size_t max_archive_depth = 32;

    std::vector<std::string> variable_names;
    /// Operators enabled for building formulas, in the order they were added.
    std::vector<op::OP_ID> ops;
    /// Complexity of each operator by id; always op::op_count entries.
    std::vector<double> op_complexities = std::vector<double>(op::op_count, 1.0);
    /// One context per unknown function.
    std::vector<Context> function_context;
    std::int32_t num_functions = 0;
    std::int32_t num_inputs = 0;
    /// For each input variable, the raw variable it is derived from.
    std::vector<std::int32_t> allowed_raw_vars;
    /// Rows history operators may look back; below 1 disables them.
    std::int32_t max_history_offset = 0;
    /// 0 means one more than the largest allowed_raw_vars entry.
    std::int32_t num_raw_variables = 0;

    /// Empties ops and brings op_complexities to exactly op_count entries
    /// (missing ones 1.0).
    void clear_ops();
    /// Enables the operator with the given complexity; ids outside the table
    /// are appended but get no complexity entry.
    void add_op(op::OP_ID id, double complexity);
    /// Sets both limits here and in every function context, recursively.
    void set_history(std::int32_t max_history_offset, std::int32_t num_raw_variables);

    /// Complexity of one operator; 1 for an id outside the table.
    double op_complexity(int id) const;

    /// num_raw_variables, or one more than the largest allowed_raw_vars entry
    /// (0 for none).
    std::int32_t raw_variable_count() const;
    /// abs(m) modulo the number of raw variables; 0 when there are none.
    std::int32_t raw_variable_index(std::int32_t misc_index) const;
    /// abs(n) modulo (max_history_offset + 1), or 0 when history is disabled.
    std::int32_t history_window(std::int32_t integer) const;
    /// allowed_raw_vars[i], or -1 when i is out of range.
    std::int32_t raw_variable_of_input(std::int32_t i) const;
    /// First input derived from raw variable k, or -1.
    std::int32_t input_of_raw_variable(std::int32_t k) const;
    bool is_allowed_raw(std::int32_t k) const;
    bool has_variable_name(const std::string& name) const;
    /// This context with ops, complexities and history fields of function
    /// context i (a plain copy when i is out of range).
    Context context_for_function(std::int32_t i) const;
    /// Variable names joined by ";".
    std::string key_text() const;

    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    template <class Archive>
    void serialize(Archive& ar, unsigned version);

private:
    void fix_after_load(unsigned version);
};

}  // namespace math

BOOST_CLASS_VERSION(::math::Context, 2)
