#pragma once
/// Formula text for Python with NumPy: what a user pastes into a script to
/// compute a found formula over arrays of column values.

#include <optional>
#include <string>

#include "math/expr/expression.hpp"

namespace math {

class Context;

/// The formula as one Python expression over NumPy arrays: variables by their
/// names in `context`, functions from the module imported as `np` (np.sin,
/// np.arctan2, np.heaviside, ...), "**" for powers, and every operator
/// evaluated as the kernels evaluate it, NaN cases included (if, the
/// comparisons and the logical operators become np.where over the same
/// truth rules; round rounds halves away from zero). Numbers are written
/// exactly (the shortest text that reads back as the same double; NaN and
/// the infinities as np.nan and np.inf).
///
/// Empty when the formula cannot be written so: it holds an operator NumPy
/// has no counterpart for (history operators, whole-data statistics,
/// structural operators, unknown functions, derivatives, custom operators,
/// factorial, erf, erfc) or a variable whose name is not a Python identifier
/// (or is a keyword, or "np").
std::optional<std::string> print_python(const Expression& e, const Context& context);

/// Whether `name` can stand for a variable in the text of print_python: an
/// identifier of ASCII letters, digits and underscores that does not start
/// with a digit, is no Python keyword and is not "np".
bool is_python_variable_name(const std::string& name);

}  // namespace math
