#pragma once
/// The complexity the search attaches to a solution, with the two questions
/// it rests on: whether the target relationship uses an equation at all,
/// and whether a program nests operators in ways that are hard to read.

#include <cstddef>

#include "evo/engine/solution.hpp"

namespace math {
class Context;
class Expression;
}  // namespace math

namespace evo {

/// Whether the target reaches equation i: through a call of function i, or
/// through an argument of a call of another function b that program b reads
/// (a live `variable` instruction with that argument's index). Calls of
/// functions the solution has no program for pass nothing on.
bool equation_in_use(const math::Expression& target, const Solution& s, std::size_t i);

/// Whether an operator `child` may sit inside argument k of `parent`;
/// `direct` when the child is the argument itself rather than deeper inside.
bool nesting_allowed(int parent, int k, int child, bool direct);

/// True when some live instruction (from the second on) with an operator id
/// above 6 holds, inside one of its arguments, an instruction whose nesting
/// nesting_allowed refuses. Registers that name no earlier instruction are
/// not followed.
bool nesting_penalised(const math::Bytecode& program);

/// Sum over the equations in use of the program's complexity under its
/// function's context (context.function_context[i], or `context` itself
/// when there is none), each penalised nesting turning c into (c + 1) * 2.
double solution_complexity(const Solution& s, const math::Expression& target, const math::Context& context);

}  // namespace evo
