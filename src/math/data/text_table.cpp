/*
 * Turns columns of text cells into a data set. parse_number converts one cell, retrying with the
 * other decimal separator when the locale's own conversion fails. data_from_text_table groups the
 * filled rows into one series per run between all-empty rows, with the row number as the first
 * column, and computes statistics once every series is built.
 */
#include "math/data/text_table.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace math {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The C library's conversion of the whole text; NaN when any of it is left
// over or it starts with blanks (strtod would skip those silently).
double convert(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return nan;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end != begin + text.size()) return nan;
    return value;
}

double convert_with(std::string text, char from, char to) {
    // Only the first occurrence is replaced, so "1,234,5" becomes "1.234,5", which still fails and
    // gives NaN.
    text[text.find(from)] = to;
    return convert(text);
}

}  // namespace

double parse_number(const std::string& text) {
    double value = convert(text);
    // Converting "1.5" probes whether the locale in force uses '.' as its decimal point, so ',' is
    // only retried where that swap can succeed.
    if (std::isnan(value) && text.find(',') != std::string::npos && convert("1.5") == 1.5)
        value = convert_with(text, ',', '.');
    if (std::isnan(value) && text.find('.') != std::string::npos && convert("1,5") == 1.5)
        value = convert_with(text, '.', ',');
    return value;
}

Text_table_data data_from_text_table(const text_table& table) {
    Text_table_data out;
    out.names.reserve(table.size() + 1);
    out.names.emplace_back("<row>");
    std::size_t height = 0;
    for (const auto& column : table) {
        // A column with fewer than two cells has no name row and gets an empty name.
        out.names.push_back(column.size() > 1 ? column[1] : std::string());
        height = std::max(height, column.size());
    }

    const auto blank = [&](std::size_t row) {
        return std::all_of(table.begin(), table.end(),
                           [row](const auto& column) { return row >= column.size() || column[row].empty(); });
    };

    // Stretches of filled rows [first, last), sized before any storage is made.
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    // Starts at 2 to skip the label and name rows.
    for (std::size_t row = 2; row < height; ++row) {
        if (blank(row)) continue;
        // A filled row extends the current stretch only when it directly follows it; for example,
        // rows 2, 3 and 5 give [2, 4) and [5, 6).
        if (stretches.empty() || stretches.back().second != row)
            stretches.emplace_back(row, row + 1);
        else
            ++stretches.back().second;
    }

    const int width = static_cast<int>(table.size()) + 1;
    out.data.series.reserve(stretches.size());
    for (const auto& [first, last] : stretches) {
        Data_series series;
        series.x.resize(width, static_cast<int>(last - first));
        for (std::size_t row = first; row < last; ++row) {
            const int i = static_cast<int>(row - first);
            // Table row 2, the first value row, is numbered 1.
            series.x[0][i] = static_cast<double>(row - 1);
            for (std::size_t c = 0; c < table.size(); ++c)
                series.x[static_cast<int>(c) + 1][i] = row < table[c].size() ? parse_number(table[c][row]) : nan;
        }
        out.data.series.push_back(std::move(series));
    }
    out.data.compute_stats();
    return out;
}

}  // namespace math
