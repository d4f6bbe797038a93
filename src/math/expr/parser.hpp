#pragma once
/// Reading formula text into a math::Expression under a math::Context.
///
/// The grammar (Boost.Spirit Qi) lives in parser.cpp alone so that only that
/// file pays Spirit's compile time; nothing Spirit-related is included here.

#include <cstddef>
#include <string>

#include "math/expr/expression.hpp"

namespace math {

class Context;

/// Deepest nesting of "(" the parser reads (parentheses and call brackets
/// together). The grammar recurses once per bracket level, about 4 KB of
/// stack per level in optimised builds and 15 KB unoptimised, so the limit
/// keeps a hostile text such as 100,000 opening parentheses from exhausting
/// the stack of the thread that parses (under 4 MB even unoptimised); deeper
/// text fails at the offset of the first "(" beyond the limit. Formulas from
/// users and the search nest a few dozen levels at most.
constexpr std::size_t max_parse_nesting = 250;

/// Deepest tree the parser builds (a leaf has depth 1), the same bound that
/// loading an Expression from an archive enforces. Operator chains nest
/// without brackets: a chain reads nested to the left (a - b - c as
/// subtract(subtract(a, b), c)) while that fits, and otherwise with each run
/// of one variadic operator as one node (a sum of 5,000 terms as one add), so
/// the text of every loadable wide node reads back. A chain that cannot fit
/// even so (x!!!!..., or operators that alternate a thousand times) stops
/// there, leaving the rest of the text unread.
constexpr std::size_t max_parse_depth = Expression::max_archive_depth;

/// Parses `text` with the variable names, raw variables and history settings
/// of `context`.
///
/// Returns -1 when the whole text (up to trailing whitespace) was read; `out`
/// is then the formula. When a formula was read but text remains, returns the
/// offset of the first unread character and `out` holds the formula read so
/// far. When nothing could be read, returns the offset where parsing stopped
/// and `out` is the constant NaN. Never throws.
int parse(const std::string& text, const Context& context, Expression& out);

/// The formula of the whole text, or the constant NaN when parse() did not
/// read all of it. Callers treat a constant NaN as "cannot be read".
Expression parse_expression(const std::string& text, const Context& context);

}  // namespace math
