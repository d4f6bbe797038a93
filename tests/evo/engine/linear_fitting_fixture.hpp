#pragma once
// Settings built in code for the linear fitting and solution text tests:
// named columns, one series, a target read in the settings' context.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "evo/settings/settings.hpp"
#include "math/expr/parser.hpp"

namespace linear_fitting_test {

/// A series of `rows` rows whose column c holds columns[c](r).
struct Column {
    std::string name;
    std::function<double(int)> value;
};

/// Settings over the columns, with `target` (read in their context)
/// installed and the data prepared without normalising; the operators of
/// every function are the defaults unless `edit` changes them first.
inline evo::Settings make_settings(const std::vector<Column>& columns, int rows, const std::string& target,
                                   int max_expression_size = 32,
                                   const std::function<void(evo::Function_options&)>& edit = {}) {
    evo::Settings s;
    const auto n = std::int32_t(columns.size());
    for (const Column& c : columns) s.context.variable_names.push_back(c.name);
    s.context.num_inputs = n;
    for (std::int32_t i = 0; i < n; ++i) s.context.allowed_raw_vars.push_back(i);
    s.variable_options.resize(std::size_t(n));
    math::Data_series series;
    series.x.resize(n, rows);
    for (int r = 0; r < rows; ++r)
        for (std::int32_t c = 0; c < n; ++c) series.x[c][r] = columns[std::size_t(c)].value(r);
    s.data.series.push_back(std::move(series));
    s.data.compute_stats();
    if (edit) {
        s.function_options.resize(1);
        edit(s.function_options[0]);
    }
    s.max_expression_size = max_expression_size;
    s.set_target(math::parse_expression(target, s.context), false);
    return s;
}

/// Spread-out values in [-2, 2] without a pattern, different for each salt.
inline double scattered(int r, int salt) { return -2.0 + 4.0 * ((r * 37 + salt * 11 + 5) % 101) / 100.0; }

}  // namespace linear_fitting_test
