#pragma once
/// Settings laid out the way the text import lays them out, for the tests.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "evo/settings/settings.hpp"
#include "math/expr/parser.hpp"

namespace settings_test {

/// One series as its columns, in the order of the names given to make().
using Columns = std::vector<std::vector<double>>;

/// Settings whose variable 0 is "<row>" (1, 2, 3 ... counted across series,
/// a series break taking a number of its own, as the table rows do) followed
/// by the named columns; one default Variable_options per variable; nothing
/// prepared yet.
inline evo::Settings make(const std::vector<std::string>& names, const std::vector<Columns>& series) {
    evo::Settings s;
    s.context.variable_names = {"<row>"};
    s.context.variable_names.insert(s.context.variable_names.end(), names.begin(), names.end());
    const auto n = static_cast<std::int32_t>(s.context.variable_names.size());
    s.context.num_inputs = n;
    for (std::int32_t i = 0; i < n; ++i) s.context.allowed_raw_vars.push_back(i);
    s.variable_options.resize(static_cast<std::size_t>(n));
    double row = 1;
    for (const Columns& columns : series) {
        math::Data_series out;
        const int rows = columns.empty() ? 0 : static_cast<int>(columns.front().size());
        out.x.resize(n, rows);
        for (int r = 0; r < rows; ++r) {
            out.x[0][r] = row++;
            for (std::size_t c = 0; c < columns.size(); ++c) out.x[static_cast<int>(c) + 1][r] = columns[c][static_cast<std::size_t>(r)];
        }
        ++row;
        s.data.series.push_back(std::move(out));
    }
    s.data.compute_stats();
    return s;
}

/// The formula read in the settings' context.
inline math::Expression formula(const evo::Settings& s, const std::string& text) {
    return math::parse_expression(text, s.context);
}

/// Column `c` of every series of `d`, end to end.
inline std::vector<double> column(const math::Data_set& d, int c) {
    std::vector<double> out;
    for (const auto& s : d.series)
        for (int r = 0; r < s.rows(); ++r) out.push_back(s.x[c][r]);
    return out;
}

/// A single series of `n` rows: x = 0, 1, 2 ... and y = 2x.
inline evo::Settings line(int n, const std::vector<int>& lengths = {}) {
    std::vector<Columns> series;
    int start = 0;
    for (int len : lengths.empty() ? std::vector<int>{n} : lengths) {
        Columns c(2);
        for (int i = 0; i < len; ++i) {
            c[0].push_back(start + i);
            c[1].push_back(2.0 * (start + i));
        }
        start += len;
        series.push_back(std::move(c));
    }
    return make({"x", "y"}, series);
}

/// Data no preparation step may fail on; a is the treated column, b and c
/// describe the rows.
struct Hostile_case {
    const char* what;
    std::vector<settings_test::Columns> series;
};

inline const std::vector<Hostile_case>& hostile_cases() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static const std::vector<Hostile_case> cases = {
        // The products of the normal equations overflow.
        {"a model column beyond 1e154", {{{1, 2, nan, 4}, {1, 2, 3, 2e154}, {0, 1, 0, 1}}}},
        {"values of +-1e300", {{{1e300, -1e300, nan, 1e300, -1e300}, {-1e300, 1e300, 1, nan, 2}, {1, 2, 3, 4, 5}}}},
        {"all-NaN columns", {{{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}}}},
        // Equal to a wherever a is known, and twice, so the system is singular.
        {"model columns equal to the target", {{{1, 2, nan, 4}, {1, 2, 5, 4}, {1, 2, 5, 4}}}},
        {"infinities", {{{inf, -inf, nan, 1}, {1, inf, 3, -inf}, {-inf, 2, nan, 4}}}},
        {"one row and an empty series", {{{nan}, {1}, {2}}, {{}, {}, {}}}},
    };
    return cases;
}

inline evo::Settings hostile(const Hostile_case& c, evo::Missing_method method, bool everything) {
    evo::Settings s = make({"a", "b", "c"}, c.series);
    for (auto& o : s.variable_options) {
        o.missing = true;
        o.missing_method = method;
        if (!everything) continue;
        o.outliers = true;
        o.normalized = true;
        o.normalized_offset = "mean(a)";
        o.normalized_scale = "std(a)";
        o.smooth = true;
        o.filter = true;
        o.filter_expression = "a*b + 1e300";
    }
    s.target = formula(s, "a = f(b, c)");
    return s;
}

}  // namespace settings_test
