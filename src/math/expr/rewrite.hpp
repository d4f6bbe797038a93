#pragma once
/// Structural rewrites of expression trees: integer powers as products,
/// nesting into two-argument form, flattening, collapsing history operators
/// whose window does nothing, additive terms, isolating the unknown-function
/// call of an equation, and the node rule of denormalisation.
///
/// Every walk here keeps its own stack, so a sum of thousands of terms or a
/// chain thousands of levels deep costs time in proportion to its size and
/// no thread stack.

#include <cstddef>
#include <string>
#include <vector>

#include "math/expr/expression.hpp"

namespace math {

class Context;

/// Most copies of the base that an integer power is expanded into; larger
/// exponents are left as powers.
constexpr int max_power_copies = 64;
/// Most nodes that one expanded power may hold. Without it, nested powers
/// such as ((x^64)^64)^64 would grow geometrically.
constexpr std::size_t max_expanded_power_nodes = 10000;

/// Bottom-up, every pow node with exactly two arguments whose exponent is a
/// constant or an integer with a whole value n becomes multiply of n copies
/// of the base: pow(x, 3) -> multiply(x, x, x). n = 1 gives the base itself
/// (a one-argument multiply would evaluate to NaN). Left unchanged: n below
/// 1, n above max_power_copies, and expansions that would exceed
/// max_expanded_power_nodes. Returns whether anything changed.
bool expand_integer_powers(Expression& e);

/// Every add, subtract, multiply, divide, pow or equation_equal node (any
/// node printed infix or commutative) with more arguments than its min_args
/// is nested to the left: add(a, b, c, d) -> add(add(add(a, b), c), d).
/// Other operators (max, f_ ...) keep their arguments. Returns whether
/// anything changed.
bool nest_binary(Expression& e);

/// Arguments before the node: add and multiply absorb the arguments of
/// arguments with the same operator (add(add(a, b), c) -> add(a, b, c)); an
/// equation_equal with more than two arguments splits its last one off once:
/// equation_equal(e1, ..., en) -> equation_equal(equation_equal(e1, ...,
/// en-1), en). Returns whether anything changed.
bool flatten(Expression& e);

/// Removes history operators whose window does nothing under `context`
/// (window = Context::history_window of the node's integer):
/// - expression-form sma, wma, mma, smm with window <= 1 become their argument;
/// - raw-variable sma, wma, mma, smm with window <= 1, and a raw-variable
///   delay with window 0, become a variable node for the input of their raw
///   variable (x_index -1 when no input comes from it);
/// - an expression-form delay with one argument: window 0 becomes the
///   argument; over a raw-variable delay it becomes a delay of the variable
///   with the two windows added; over an expression-form delay with one
///   argument the two merge with their windows added. A sum of 2147483647 or
///   beyond is stored as 0.
/// Returns whether anything changed.
bool collapse_history(Expression& e, const Context& context);

/// The terms of a sum: add, subtract and negate nodes contribute the terms of
/// their arguments, in order; any other node is one term. Signs are dropped:
/// subtract(x, multiply(y, z)) gives x and multiply(y, z).
std::vector<Expression> additive_terms(const Expression& e);

/// Solves an equation (a node with exactly two arguments) for its
/// unknown-function call. On success `left` is the isolated other side,
/// `right` the f_ node with at least one argument, and true is returned:
/// y = 2*f(x) + 1 gives left (y - 1)/2 and right f(x). Fails (false, `left`
/// and `right` unspecified) when no side calls a function with arguments.
bool isolate_function_call(const Expression& equation, Expression& left, Expression& right);

/// The node rule of denormalisation: `node` (a variable or raw-variable
/// history node normalised with the given offset and scale texts) becomes
/// (node - offset) / scale, parsed in `context`; an offset that is the
/// number 0 or a scale that is the number 1 adds no node. A text that cannot
/// be read gives a NaN constant, which is used as it is.
void denormalize_node(Expression& node, const std::string& offset_text, const std::string& scale_text,
                      const Context& context);

}  // namespace math
