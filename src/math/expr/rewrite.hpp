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

/// Removes history operators that do nothing, and merges delays, where the
/// value the tree evaluator gives stays the same at every row. The
/// evaluator reads an expression form's `integer` as stored and a
/// raw-variable form's window as Context::history_window of it, so:
/// - an expression-form sma, wma, mma or smm whose integer is 1 or -1 becomes
///   its argument (a window of 0 is NaN and stays);
/// - a raw-variable sma, wma or smm with window 1, and a raw-variable delay
///   with window 0, become the variable node of their raw variable's input,
///   when the node is readable under `context` and that input has the raw
///   variable's own number (so both read the same column). A raw mma stays:
///   read pointwise it scales its oldest value, 0.999 times the value over
///   one row;
/// - an expression-form delay with one argument: an integer of 0 gives the
///   argument; over a raw-variable delay read alike (as above) it becomes a
///   delay of the variable, the window added; over an expression-form delay
///   with one argument the two merge, the integers added. A merged integer
///   must be one the printers write as it is (0 to max_history_offset), so
///   the printed text reads back to the same value.
/// A node is only removed when its argument's value does not depend on being
/// below a history operator: there raw-variable nodes are read in their
/// expression forms. The values compare equal: sma and wma over one row add
/// the value to 0, which makes a negative zero positive, and only that
/// sign is lost. Returns whether anything changed.
bool collapse_history(Expression& e, const Context& context);

/// The terms of a sum: add, subtract and negate nodes contribute the terms of
/// their arguments, in order; any other node is one term. Signs are dropped:
/// subtract(x, multiply(y, z)) gives x and multiply(y, z).
std::vector<Expression> additive_terms(const Expression& e);

/// Solves an equation (a node with exactly two arguments) for its
/// unknown-function call. On success `left` is the isolated other side,
/// `right` the f_ node with at least one argument, and true is returned:
/// y = 2*f(x) + 1 gives left (y - 1)/2 and right f(x). Where both sides
/// have the same operator and every argument but the one leading to the
/// call is equal, both are replaced by that argument (sin(y) = sin(f(x))
/// gives y = f(x), z + 1 = z + f(x) gives 1 = f(x)); otherwise the operator
/// is undone as for any left side (x + 1 = z + f(y) gives (x + 1) - z).
/// Fails (false, `left` and `right` unspecified) when no side calls a
/// function with arguments.
bool isolate_function_call(const Expression& equation, Expression& left, Expression& right);

/// The node rule of denormalisation: `node` (a variable or raw-variable
/// history node normalised with the given offset and scale texts) becomes
/// (node - offset) / scale, parsed in `context`; an offset that is the
/// number 0 or a scale that is the number 1 adds no node. A text that cannot
/// be read gives a NaN constant, which is used as it is.
void denormalize_node(Expression& node, const std::string& offset_text, const std::string& scale_text,
                      const Context& context);

}  // namespace math
