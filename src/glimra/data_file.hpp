#pragma once
/// Reading a delimited text file into the Public API's numeric table.

#include <istream>
#include <string>

#include "glimra/data_set.hpp"

namespace glimra {

/// Reads the file at `path` (see the stream form). A path that cannot be
/// opened for reading (missing, unreadable, a directory) gives "Unable to
/// open file '<path>'" and leaves `record` untouched.
bool read_data_file(const std::string& path, data_set& record, std::string& message);

/// Reads a table from `in` into `record`, which is cleared first. On success
/// returns true with `message` empty; otherwise returns false with one of
/// "Bad file stream", "Missing or non-numeric value at row R, column C:
/// 'TOKEN'" or "Final data set is incomplete or invalid", and `record` must
/// not be used.
///
/// The first line is the header, split at '%' and blanks. A header with
/// exactly two "|" tokens names special columns ("r" the integer row ids,
/// "t" the times, "w" the weights, anything else read and dropped), then the
/// input columns, then the output columns; any other header names input
/// columns only. A first line whose first value is a number is no header:
/// it is the first data row, its value count is the column count, and the
/// inputs are named "x0", "x1", ... Values are separated by commas and
/// blanks, lines carry no meaning, and a value starting with '%' comments
/// out the rest of its line. Memory grows with the values read, never with
/// counts the text claims.
bool read_data_file(std::istream& in, data_set& record, std::string& message);

}  // namespace glimra
