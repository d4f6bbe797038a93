#pragma once
/// Partial derivatives of a formula at one data row, by forward
/// differentiation over the expression tree.

namespace math {

class Context;
class Data_set;
class Expression;

/// d e / d x_v at row `row` of series `series`, history offset 0.
///
/// Each node combines its arguments' derivatives with their values, which the
/// one-row evaluator without programs computes at the same row (so every f_
/// node, D, factorial, mod, require, density and the custom slots give NaN).
/// Only the argument derivatives a node's rule needs are computed: the branch
/// an if, min, max or constrain does not take is never differentiated, and
/// constrain follows the argument its value comes from (the lower bound when
/// the bounds cross). A flat argument (slope 0) adds nothing to a rule, even
/// where the rule's factor of its value is infinite or NaN: acos(1) + x has
/// slope 1, and x^0 and 1^x are flat whatever the other operand.
/// Invalid cases come out as NaN or infinities through the arithmetic;
/// nothing throws except std::bad_alloc.
///
/// Recurses once per tree level, which is safe for the depths the loaders
/// and the parser admit (Expression::max_archive_depth).
double derivative(const Expression& e, const Data_set& data, int series, int row, const Context& context, int v);

}  // namespace math
