#pragma once
/// Reading a solution from text: one formula per unknown function of the
/// target, as the solution summary prints it ("f = ..." for one function,
/// "f0 = ..., f1 = ..." for several) or as a client types it.

#include <string>

#include "evo/engine/solution.hpp"

namespace evo {

class Settings;

/// Reads `text` as a solution for the functions of settings.context and
/// stores it in `out`; returns false, leaving `out` as it was, when the text
/// cannot be read.
///
/// The text is cut at the commas outside parentheses; each segment is a
/// formula for one function. "f<i> = e", "f = e" and "f(...) = e" (what
/// follows the last ")" before "=" is the index; none means 0) give function
/// i, or 0, the formula e; a segment "f... = e" whose index is not a whole
/// number is ignored; any other segment is a formula for function 0. A
/// later formula for a function replaces an earlier one. Every function
/// needs a formula, except that a text without explicit indices gives its
/// formula to every function. Each formula must parse whole in its
/// function's context and use kernel operators only; it is compiled and
/// brought to max_expression_size instructions (with a generator in the
/// default state, so the same text always reads the same way), which must
/// succeed.
bool read_solution_text(const std::string& text, const Settings& settings, Solution& out);

}  // namespace evo
