#include "glimra/conversion.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "evo/settings/settings.hpp"
#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace glimra {

const char* const target_without_function_error =
    "\nThere is an error in the target expression, it must contain at lease one function.\n\n";

namespace {

constexpr const char* options_invalid_error = "Options are invalid";

/// The operator ids at the root of the building blocks, read over the
/// building-block variables. A block that cannot be read in full counts by
/// the formula read before the rest, as the target does.
std::vector<bool> building_block_roots(const std::vector<std::string>& blocks) {
    math::Context context;
    context.variable_names = building_block_variable_names();
    context.num_inputs = static_cast<std::int32_t>(context.variable_names.size());
    // Each name is its own raw variable, so delay(a, 2) is the history
    // operator on a variable that programs can hold.
    for (std::size_t i = 0; i < context.variable_names.size(); ++i)
        context.allowed_raw_vars.push_back(static_cast<std::int32_t>(i));
    std::vector<bool> roots(static_cast<std::size_t>(math::op::op_count), false);
    for (const std::string& block : blocks) {
        math::Expression e;
        math::parse(block, context, e);
        const int id = e.op.id;
        if (id >= 0 && id < math::op::op_count) roots[static_cast<std::size_t>(id)] = true;
    }
    return roots;
}

}  // namespace

const std::vector<std::string>& building_block_variable_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (char c = '0'; c <= '9'; ++c) n.push_back(std::string("x") + c);
        for (char c = 'a'; c <= 'z'; ++c) n.emplace_back(1, c);
        for (char c = 'A'; c <= 'Z'; ++c) n.emplace_back(1, c);
        return n;
    }();
    return names;
}

math::text_table to_text_table(const data_set& data) {
    const std::size_t rows = data.X_.rows();
    const std::size_t cols = data.X_.cols();
    math::text_table table(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        std::vector<std::string>& column = table[c];
        column.reserve(rows + 2);
        const std::string name = c < data.X_symbols_.size() ? data.X_symbols_[c] : std::string();
        column.push_back(name);
        column.push_back(name);
        for (std::size_t r = 0; r < rows; ++r) column.push_back(boost::lexical_cast<std::string>(data.X_(r, c)));
    }
    return table;
}

Engine_settings convert_to_settings(const data_set& data, const search_options& options) {
    Engine_settings out;
    out.error = data_set_error(data);
    if (!out.error.empty()) return out;
    return convert_to_settings(math::data_from_text_table(to_text_table(data)), options);
}

std::vector<std::string> with_variable_and_constant_blocks(std::vector<std::string> blocks) {
    const std::vector<bool> roots = building_block_roots(blocks);
    const bool has_constant = roots[static_cast<std::size_t>(math::op::constant)] ||
                              roots[static_cast<std::size_t>(math::op::integer)];
    if (!roots[static_cast<std::size_t>(math::op::variable)]) blocks.insert(blocks.begin(), "a");
    if (!has_constant) blocks.insert(blocks.begin(), "1.23");
    return blocks;
}

Engine_settings convert_to_settings(math::Text_table_data columns, const search_options& options) {
    Engine_settings out;
    if (!options.is_valid()) {
        out.error = options_invalid_error;
        return out;
    }

    // The target and building blocks are set before the data arrive, so the
    // data are prepared once, by each derivation, and not again for every
    // step on the way.
    evo::Settings settings;
    settings.set_variables(std::move(columns.names));

    math::Expression target;
    math::parse(options.search_relationship_, settings.context, target);
    if (!target.contains_f()) {
        out.error = target_without_function_error;
        return out;
    }
    settings.set_target(target, true);
    // A call of a function whose index no target can use (f5000) leaves the
    // settings without functions, and a search without any.
    if (settings.context.num_functions < 1 || settings.function_options.empty()) {
        out.error = target_without_function_error;
        return out;
    }
    settings.fitness_metric = options.fitness_metric_;

    const std::vector<bool> roots = building_block_roots(options.building_blocks_);
    for (evo::Function_options& function : settings.function_options) {
        if (function.ops.size() < static_cast<std::size_t>(math::op::op_count))
            function.ops.resize(static_cast<std::size_t>(math::op::op_count));
        for (int id = math::op::variable; id < math::op::op_count; ++id)
            function.ops[static_cast<std::size_t>(id)].enabled = roots[static_cast<std::size_t>(id)];
    }

    settings.set_data_mode(2);
    settings.set_data_custom_split_mode(1);
    settings.set_data_custom_train_fraction(1.0);
    settings.set_data_custom_validation_fraction(1.0);
    settings.set_max_delays_per_variable(options.max_delays_per_variable_);
    settings.set_data_custom_history_fraction(options.max_history_fraction_);
    settings.apply_building_blocks();
    settings.data = std::move(columns.data);

    out.search = settings.make_search_settings();
    out.report = settings.make_report_settings();
    return out;
}

std::string no_variables_error(const evo::Search_settings& search) {
    // The unused columns are gone from the context and the data alike.
    if (search.context.num_inputs > 0) return {};
    return "No variables found in search expression: " + math::print_plain(search.target, search.context, "%.4g");
}

}  // namespace glimra
