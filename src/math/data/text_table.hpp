#pragma once
/// Tables of text cells and their conversion into a data set.

#include <string>
#include <vector>

#include "math/data/data_set.hpp"

namespace math {

/// A list of columns, each a list of cells. Row 0 holds a label (unused),
/// row 1 the variable's name, rows 2 and following the values as text. A
/// row whose cells are all empty separates two series. Columns shorter than
/// the longest read as empty cells below their end.
using text_table = std::vector<std::vector<std::string>>;

/// The whole text as a number with the C library's conversion under the
/// locale in force; NaN when the text is not entirely a number. When the
/// text does not convert, a ',' is tried as the decimal point if the locale
/// uses '.', and a '.' if it uses ',', so tables from either convention read.
double parse_number(const std::string& text);

/// What a text table holds, in the form the settings keep it.
struct Text_table_data {
    /// "<row>" followed by one name per table column (its row 1).
    std::vector<std::string> names;
    /// One series per stretch of rows between all-empty rows, each with
    /// names.size() input columns: column 0 is the row's number counted from
    /// 1 after the two header rows, column c + 1 the parsed cell of table
    /// column c (NaN when it is not a number). No time or weight columns.
    /// Statistics are computed.
    Data_set data;
};

/// Converts a table; never fails (cells that are not numbers become NaN).
Text_table_data data_from_text_table(const text_table& table);

}  // namespace math
