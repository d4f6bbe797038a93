#pragma once
/// Formulas as LaTeX for the page's typesetting.

#include <string>

#include "math/expr/expression.hpp"

namespace math {
class Context;
}

namespace web {

/// The formula in LaTeX math: variables by their names in `context` (a
/// trailing number as a subscript, longer names upright), numbers with up
/// to ten significant digits, fractions, powers and the common functions in
/// their usual form; any other operator as \operatorname{name}(...).
std::string print_latex(const math::Expression& e, const math::Context& context);

}  // namespace web
