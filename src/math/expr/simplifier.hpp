#pragma once
/// The algebraic simplifier: rewrites an expression tree in place into a
/// shorter equivalent by a fixed set of rules applied until nothing changes.
///
/// Equivalence is algebraic: rewrites such as exp(log(a)) -> a or a/a -> 1
/// hold where the input is defined, and results may differ from the input in
/// floating-point rounding. Never throws for any tree (except std::bad_alloc)
/// and never fails; every loop is bounded (100 iterations per node, a
/// 500-node limit on distribution, a total work budget per call), so a tree
/// of any width simplifies in bounded time. Subtrees nested deeper than
/// max_simplify_depth are left as they are.

#include <cstddef>

#include "math/expr/expression.hpp"

namespace math {

class Context;
class Data_set;

/// Nodes below this nesting depth are not visited, which keeps every
/// recursive pass within the depth that archive loading and the parser allow.
constexpr std::size_t max_simplify_depth = Expression::max_archive_depth + 100;

/// Simplifies `e` in place. Sub-expressions that are constant over the data
/// (numbers, kernel operators over them, mean(x) and the other whole-data
/// statistics) are folded into numbers by evaluating them at series 0, row 0
/// of `data`; the context decides whether folded values may become constants
/// (its ops list is empty or holds id 0) or only integers (empty or id 1).
/// `expanding` allows distributing products and quotients over sums.
/// Returns true when the result differs from the input.
bool simplify_expression(Expression& e, const Data_set& data, const Context& context, bool expanding);

/// The same with an empty data set. Whole-data statistics have no value
/// without rows, so they are not folded.
bool simplify_expression_without_data(Expression& e, const Context& context, bool expanding);

}  // namespace math
