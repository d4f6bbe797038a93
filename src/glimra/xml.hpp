#pragma once
/// The Public API records as XML archive texts, each wrapped in the element
/// the messages use. Archives written here carry library version 9 in their
/// header; any version Boost can read is accepted. Loading throws (an
/// archive exception, or std::runtime_error for counts that disagree with
/// the data present) on text that is not such an archive; what was read
/// before the failure stays in the record. No count in the text makes a
/// load allocate more than the text itself backs.

#include <string>
#include <utility>
#include <vector>

#include "glimra/data_set.hpp"
#include "glimra/search_options.hpp"
#include "glimra/server_info.hpp"
#include "glimra/solution_info.hpp"

namespace glimra {

/// (series, row) pairs naming rows of the data, each archived as "first"
/// and "second".
using series_and_rows = std::vector<std::pair<int, int>>;

std::string save_xml(const data_set& record);                     ///< "data_set"
std::string save_xml(const search_options& record);               ///< "search_options"
std::string save_xml(const search_progress& record);              ///< "search_progress"
std::string save_xml(const server_info& record);                  ///< "server_info"
std::string save_xml(const solution_frontier& record);            ///< "solution_frontier"
std::string save_xml(const std::vector<solution_info>& records);  ///< "vector_solution_info"

void load_xml(const std::string& text, data_set& record);
void load_xml(const std::string& text, search_options& record);
void load_xml(const std::string& text, search_progress& record);
void load_xml(const std::string& text, server_info& record);
void load_xml(const std::string& text, solution_frontier& record);
void load_xml(const std::string& text, std::vector<solution_info>& records);

/// The request to evaluate an expression: "expression", then "series_and_rows".
std::string save_expression_request(const std::string& expression, const series_and_rows& rows);
void load_expression_request(const std::string& text, std::string& expression, series_and_rows& rows);

/// The values of an evaluated expression: "outputs", a vector of doubles.
std::string save_outputs(const std::vector<double>& outputs);
void load_outputs(const std::string& text, std::vector<double>& outputs);

}  // namespace glimra
