#pragma once
/// From the Public API's records to the engine's settings: the table and the
/// search options become one evo::Settings, from which the settings for
/// searching and for reporting are derived.

#include <memory>
#include <string>
#include <vector>

#include "glimra/data_set.hpp"
#include "glimra/search_options.hpp"
#include "math/data/text_table.hpp"

namespace evo {
class Search_settings;
class Report_settings;
}  // namespace evo

namespace glimra {

/// The text of a target relationship that calls no unknown function, or
/// that cannot be read at all (spelling and blank lines as clients know them).
extern const char* const target_without_function_error;

/// The settings a search and its reports run on, or why there are none.
struct Engine_settings {
    /// Prepared for searching (evo::Settings::make_search_settings).
    std::shared_ptr<evo::Search_settings> search;
    /// Prepared for evaluating and reporting (make_report_settings).
    std::shared_ptr<evo::Report_settings> report;
    /// Empty when both settings were made; otherwise the client's reply:
    /// data_set_error() of the table, "Options are invalid", or
    /// target_without_function_error.
    std::string error;

    explicit operator bool() const noexcept { return error.empty(); }
};

/// Converts a table and search options:
/// 1. the table's X_ columns, named by X_symbols_, become a text table
///    (to_text_table) that evo::Settings::set_data loads and prepares;
/// 2. search_relationship_ is read in that context (text left over after a
///    readable formula is ignored) and becomes the target; it must call an
///    unknown function;
/// 3. the fitness metric is fitness_metric_;
/// 4. every function may use exactly the operators at the root of the
///    building blocks (ids 2 to 82; constants and integers keep their
///    default), the blocks being read over the variables
///    building_block_variable_names();
/// 5. every row trains and validates ("target.data_mode" 2, custom split mode
///    1, both fractions 1), "target.max_delays_per_variable" and
///    "target.data_custom_history_fraction" come from the options; the data
///    are prepared again with normalisation, and both settings derived.
/// The table and options are checked first: a table that fails
/// data_set::is_valid() or options that fail search_options::is_valid()
/// are refused, so what a client stored after a failed load or set never
/// steers a search. r_, t_, w_, Y_ and Y_symbols_ are not used.
Engine_settings convert_to_settings(const data_set& data, const search_options& options);

/// The same conversion from columns already read as doubles (steps 2 to 5;
/// the table check of data_set is the caller's): "<row>" and the column
/// names, with the data set evo::Settings::set_data takes.
Engine_settings convert_to_settings(math::Text_table_data columns, const search_options& options);

/// The building blocks with a variable block ("a") and a constant block
/// ("1.23") added in front where none of the list reads as one: without a
/// variable no formula can read an input. The list as it is otherwise.
std::vector<std::string> with_variable_and_constant_blocks(std::vector<std::string> blocks);

/// The table as text cells: one column per X_ column, its name (from
/// X_symbols_, empty where there is none) in rows 0 and 1, then each value
/// as Boost's lexical conversion writes a float (9 significant digits;
/// "nan", "-nan", "inf", "-inf" for the non-finite ones).
math::text_table to_text_table(const data_set& data);

/// x0 to x9, a to z, A to Z: the variables building blocks are read over.
const std::vector<std::string>& building_block_variable_names();

/// Empty when `search` keeps an input column (make_search_settings drops
/// those that nothing uses, except the columns the metrics read); otherwise
/// "No variables found in search expression: " followed by the target
/// printed with "%.4g" (the target then uses no variable, and there is
/// nothing to search over).
std::string no_variables_error(const evo::Search_settings& search);

}  // namespace glimra
