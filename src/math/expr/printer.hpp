#pragma once
/// Formula text for users, clients, settings and cache keys. The plain text
/// reads back with the parser (parser.hpp).
///
/// Every printer takes a number format chosen by the caller: "%.4g" for the
/// Public API, "%.10g" for settings and computed variables, "%.15g" for cache
/// keys. A format starting with "%" formats constants printf-style (one
/// floating-point conversion; anything else counts as a failed format and
/// falls back to "%g"); any other non-empty text is written in place of the
/// number as a placeholder; an empty format means none was given ("c_").
///
/// `wrap` puts the whole text in parentheses; top-level calls pass false.
/// Printing never fails: unprintable parts come out as "??", "???", "c_" or
/// "n_". The printers walk the tree with an explicit stack, so any depth is
/// safe.

#include <cstddef>
#include <string>
#include <vector>

#include "math/expr/expression.hpp"

namespace math {

class Bytecode;
class Context;

/// The text of one node without its arguments.
std::string print_token(const Op& node, const Context& context, const std::string& format);

/// The plain text of a formula.
///
/// History operators print as name(argument, window). A raw-variable form
/// prints its window modulo the history depth, as it is evaluated; an
/// expression form prints its window as stored, since it is evaluated as
/// stored, and puts a plain variable argument in parentheses where the text
/// would otherwise read back as the raw-variable form with another value.
/// So the text reads back as a formula with the same values in the same
/// context, and history nodes that evaluate differently print differently
/// (the statistics cache keys rely on it).
std::string print_plain(const Expression& e, const Context& context, const std::string& format,
                        bool wrap = false);

/// As print_plain, with every f_ node whose function has a program printed as
/// that program's expression over the node's arguments, in parentheses. The
/// programs' own f_ nodes are printed as calls, so a program that calls
/// itself cannot make the text endless.
///
/// Nested calls of a program that uses an argument twice double the text at
/// every level; a text that would hold more than Bytecode::max_expanded_nodes
/// nodes is written instead with every such call as f<i>{<program>}(<args>),
/// the program in plain text over _0, _1, ... This form does not read back,
/// but it still tells apart any two different programs, as cache keys must.
std::string print_substituted(const Expression& e, const std::vector<Bytecode>& programs,
                              const Context& context, const std::string& format, bool wrap = false);

/// The text users see: with an empty format each finite constant becomes a
/// parameter letter (a, b, ... skipping variable names, one sequence per
/// call), and runs of equal factors in a product print as powers (x*x*x as
/// x^3). Does not substitute unknown functions.
std::string print_display(const Expression& e, const Context& context, const std::string& format,
                          bool wrap = false);

/// The plain text of the expression a program stands for.
std::string print_program(const Bytecode& program, const Context& context, const std::string& format,
                          bool wrap = false);

/// Drops the plus sign and leading zeros of the first exponent: 1e+005 and
/// 1e+05 become 1e5, 1e-005 becomes 1e-5. At least one exponent digit stays.
std::string shorten_exponent(std::string number);

/// Whether argument `child` at `position` of a node with id `parent` is
/// printed in parentheses.
bool needs_parentheses(op::OP_ID parent, const Expression& child, std::size_t position);

}  // namespace math
