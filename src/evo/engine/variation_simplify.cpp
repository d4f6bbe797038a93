// Program simplification: a program rewritten by the algebraic simplifier
// and brought back to its length.

#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/simplifier.hpp"

namespace evo {

bool simplify_program(math::Bytecode& program, std::size_t k, bool expanding, kel::Rand48& rng,
                      const Settings& settings) {
    const std::size_t length = program.size();
    if (length == 0) return false;
    const Function_ops f = function_ops(settings, k);
    math::Expression e = program.to_expression();
    if (!math::simplify_expression(e, settings.working_data, *f.context, expanding)) return false;

    math::Bytecode copy = math::Bytecode::compile(e);
    // The filler drawn from a generator of its own makes the result depend
    // on the program alone: the same candidate is always reported the same
    // way, whatever the island's generator has done before.
    kel::Rand48 own;
    fit_length(copy, length, own, f);
    // A result that does not fit is given up: cutting it would make some
    // inner instruction the output, another formula altogether.
    if (!fit_length(copy, length, rng, f)) return false;
    copy.mark_dirty();
    program = std::move(copy);
    return true;
}

}  // namespace evo
