#pragma once
/// The random pieces the variation operators are built from: operators drawn
/// for a position, random instructions and programs, bringing a program to a
/// length, the nesting repair, and the integer-field arithmetic that
/// saturates to zero.
///
/// Every draw comes from the generator passed in, in a fixed order, so a run
/// is reproducible from its seed; nothing here allocates per instruction.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kel/rand48.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/op.hpp"

namespace math {
class Context;
}

namespace evo {

class Settings;

/// What the draws for one function need to know: its context (its operator
/// list `ops` and number of inputs) and whether the list holds an operator
/// with arguments. A view into the settings, valid while they are.
struct Function_ops {
    const math::Context* context = nullptr;
    const std::vector<math::op::OP_ID>* ops = nullptr;
    int num_inputs = 0;
    /// The list holds an operator that takes arguments (an empty list stands
    /// for every operator and does).
    bool has_arg_op = true;
};

/// Function context k of the settings' context (the context itself when it
/// has no context for k).
Function_ops function_ops(const Settings& settings, std::size_t k);
/// The same for any context.
Function_ops function_ops(const math::Context& context);

/// An operator for instruction i, drawn uniformly from the function's list
/// (from all 83 ids when the list is empty) and redrawn while it takes more
/// than i arguments, is `variable` in a function without inputs, or (empty
/// list only) is a custom slot or outside the set the nesting rules know.
/// When nothing in the list can stand at position i (a list without leaves
/// at position 0), the leaf `variable` is given, or `constant` without
/// inputs, instead of drawing for ever.
math::op::OP_ID random_operator(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i);

/// The same draw with one more condition: a leaf is required when i < 3 or
/// when the list holds no operator with arguments, otherwise with
/// probability 0.2 (one event drawn); in all other cases an operator with
/// arguments. When the list has nothing of the required kind for position
/// i, the requirement is dropped (random_operator).
math::op::OP_ID random_mutation_operator(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i);

/// Instruction i: random_operator, then `real` = Cauchy(0, 20), `integer` =
/// floor(c + 0.5) of another Cauchy(0, 20) draw, `x_index` uniform over the
/// inputs (0 without), `misc_index` uniform in [0, 2^30 - 1], and each
/// register output % i (0 when i < 2), in that order.
math::RegisterOp random_instruction(kel::Rand48& rng, const Function_ops& f, std::ptrdiff_t i);

/// `length` random instructions, instruction i drawn for position i; dirty.
math::Bytecode random_program(kel::Rand48& rng, const Function_ops& f, std::size_t length);

/// Brings a program to `length` instructions: a longer one is simplified
/// (equal instructions merged, dead ones removed), and one that is then
/// shorter gets random instructions for positions 0, 1, ... in front of its
/// own, whose registers move up accordingly (its value stays the same).
/// Returns whether the length is reached; a program still longer after
/// simplifying is left simplified.
bool fit_length(math::Bytecode& program, std::size_t length, kel::Rand48& rng, const Function_ops& f);

/// For every live instruction above the first whose operator id is above 6,
/// every argument k and every instruction d inside that argument whose
/// nesting under the parent is not allowed (nesting_allowed): with
/// probability q, up to 100 times: stop once the pair is allowed; with
/// probability 0.1 the parent becomes a copy of d (and is then looked at
/// afresh as that instruction); otherwise d gets random_mutation_operator
/// for its position. Returns whether an instruction changed.
bool nesting_repair(math::Bytecode& program, kel::Rand48& rng, const Function_ops& f, double q);

// ---- Integer fields ------------------------------------------------------------
// The integer fields of an instruction saturate to zero: a value that would
// be 2147483647 or -2147483648, or beyond, is stored as 0.

/// A whole-valued double as an integer field (NaN, the two limits and
/// everything beyond them give 0).
inline std::int32_t integer_field(double whole) {
    return whole > -2147483648.0 && whole < 2147483647.0 ? static_cast<std::int32_t>(whole) : 0;
}
/// A wide integer as an integer field.
inline std::int32_t integer_field(std::int64_t v) {
    return v > -2147483648LL && v < 2147483647LL ? static_cast<std::int32_t>(v) : 0;
}
/// v rounded half away from zero: ceil(v - 0.5) below 0, floor(v + 0.5) otherwise.
double round_half_away(double v);

/// The integer move of the instruction mutation, chosen by output % 3: 0 a
/// fresh floor(n + 0.5) of Normal(0, 10), redrawn while it equals `current`
/// (10 draws at most, then current +- 1 by a random bit, 1 = plus); 1
/// current plus a uniform step in {-2, -1, 1, 2}; 2 `real` rounded half away
/// from zero. Saturates to zero.
std::int32_t mutate_integer(kel::Rand48& rng, std::int32_t current, double real);

/// How many registers the instruction reads: min(min_args, 3). Inline, as
/// the passes over a program ask it for every instruction.
inline int arity(const math::RegisterOp& r) {
    const int n = math::op::min_args(r.op.id);
    return n < 3 ? n : 3;
}

/// Every field and register equal (two NaN reals count as equal).
inline bool same_fields(const math::RegisterOp& a, const math::RegisterOp& b) {
    const bool same_real = a.op.real == b.op.real || (a.op.real != a.op.real && b.op.real != b.op.real);
    return a.op.id == b.op.id && same_real && a.op.integer == b.op.integer && a.op.x_index == b.op.x_index &&
           a.op.misc_index == b.op.misc_index && a.r[0] == b.r[0] && a.r[1] == b.r[1] && a.r[2] == b.r[2];
}

/// Uniform in [lo, hi] other than `current` (one draw over [lo, hi - 1], the
/// values from `current` on moved up by one); uniform over the whole range
/// when `current` is outside it. lo < hi.
inline std::int32_t uniform_other(kel::Rand48& rng, std::int32_t lo, std::int32_t hi, std::int32_t current) {
    if (current < lo || current > hi) return rng.uniform_int(lo, hi);
    const std::int32_t v = rng.uniform_int(lo, hi - 1);
    return v >= current ? v + 1 : v;
}

}  // namespace evo
