#pragma once
/// The variation operators on solutions: random initialisation, crossover,
/// mutation, the linear refit of a program's additive terms, program
/// simplification and program repair.
///
/// They work directly on the register programs of an evo::Solution (program
/// i is the body of the target's function i, "equation i") and draw every
/// random choice from the island's generator in a fixed order, so that a
/// run is reproducible from its seed. Every program they build or change
/// keeps its registers pointing at earlier instructions, and a program that
/// changes is marked dirty.

#include <cstddef>
#include <memory>
#include <type_traits>

#include "evo/engine/solution.hpp"
#include "evo/engine/step_context.hpp"
#include "kel/rand48.hpp"

namespace evo {

class Settings;
struct Predictor;

/// The fitness function's constant-tuning step (one call of the fitness
/// evaluation with its tuning step, on the context's predictor), which
/// mutate runs after it refitted or simplified a program. A non-owning
/// reference to a callable double(Solution&, kel::Rand48&, const
/// Step_context&): a function (evaluate itself) or any callable object that
/// outlives the call it is passed to. An empty one tunes nothing.
class Tuning_step {
public:
    using Function = double(Solution&, kel::Rand48&, const Step_context&);

    Tuning_step() noexcept = default;
    Tuning_step(Function* function) noexcept : call_(function ? &call_function : nullptr) {
        target_.function = function;
    }
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, Tuning_step>::value &&
                                                !std::is_convertible<F&&, Function*>::value>>
    Tuning_step(F&& callable) noexcept : call_(&call_object<std::remove_reference_t<F>>) {
        target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(callable)));
    }

    explicit operator bool() const noexcept { return call_ != nullptr; }
    double operator()(Solution& s, kel::Rand48& rng, const Step_context& context) const {
        return call_(target_, s, rng, context);
    }

private:
    union Target {
        void* object;
        Function* function;
    };
    using Call = double (*)(const Target&, Solution&, kel::Rand48&, const Step_context&);

    static double call_function(const Target& t, Solution& s, kel::Rand48& rng, const Step_context& c) {
        return t.function(s, rng, c);
    }
    template <class F>
    static double call_object(const Target& t, Solution& s, kel::Rand48& rng, const Step_context& c) {
        return (*static_cast<F*>(t.object))(s, rng, c);
    }

    Target target_{nullptr};
    Call call_ = nullptr;
};

// ---- Creating ---------------------------------------------------------------------

/// A new program for function k: max_expression_size random instructions,
/// then: in a function without inputs, every instruction a constant, or a
/// ratio of two integers, or every instruction an integer, as its
/// function_options allow; in a function with inputs and programs longer
/// than 20, with probability 1/2 a normalisation block (x - iqm) * 1/iqr
/// somewhere inside; the nesting repair with probability 1; program repair.
math::Bytecode random_equation(kel::Rand48& rng, const Settings& settings, std::size_t k);

/// One random_equation per function of the target (the context's
/// num_functions), in order.
Solution random_solution(kel::Rand48& rng, const Settings& settings);

// ---- Recombining and changing ---------------------------------------------------

/// Recombines the child with the partner. The child is first padded with
/// random equations to the partner's count. Then k = uniform in [0, 15]:
/// k = 0 crosses one uniformly chosen equation e and copies the partner's
/// equations after it; k = 1 copies the partner's equations before e and
/// crosses e; otherwise every equation is crossed. Crossing (skipped for a
/// function without inputs and for programs of fewer than two instructions)
/// cuts at c uniform in [1, n - 1] and takes the partner's instructions
/// 0..c-1 when c < n/2, else c..n-1, then repairs the program.
void crossover(Solution& child, const Solution& partner, kel::Rand48& rng, const Step_context& context);

/// Mutates every equation with per-element probability p (mutate_equation,
/// variation_steps.hpp, lists the steps), then with probability p/16 refits
/// the linear weights on the context's predictor rows. `tune` runs once right
/// after a refit that replaced a program, and once more at the end when the
/// simplification step of some equation succeeded. Returns whether anything
/// changed.
bool mutate(Solution& s, double p, kel::Rand48& rng, const Step_context& context, const Tuning_step& tune);

// ---- Refitting, simplifying, repairing ---------------------------------------------

/// Refits the weights of the additive terms of the program that the target,
/// solved for its function call, is equal to: the terms are evaluated on the
/// predictor's rows (all training rows when `rows` is null, at most 5000 of
/// them drawn at random), each column and the target scaled to unit spread,
/// fitted with regularised_least_squares (small-sample correction on), and
/// the program rebuilt as a weighted sum brought to max_expression_size.
/// Only when the context's operators include constant, add and multiply and
/// the metric is not one of 10..13. Returns whether the program was replaced.
bool linear_refit(Solution& s, kel::Rand48& rng, const Predictor* rows, const Settings& settings);

/// Rewrites program k with the algebraic simplifier (working data, function
/// context k, `expanding`) and brings the result back to the program's
/// length: first with a generator of its own in the default state (so the
/// same program always simplifies the same way), then with `rng`. False,
/// with nothing changed, when the simplifier changed nothing or its result
/// does not fit into the program's length.
bool simplify_program(math::Bytecode& program, std::size_t k, bool expanding, kel::Rand48& rng,
                      const Settings& settings);

/// Brings program k in line with its function's operator list S, live
/// instruction by live instruction, keeping its length: a negated number
/// becomes the number negated (other negations stay when S is empty or holds
/// negate, constant, integer or subtract); integers become constants when S
/// has constants but no integers, and constants integers in the opposite
/// case; with multiply and pow in S, integer powers are expanded into
/// products; history operators get their raw variable and window within the
/// context's limits, or become a NaN constant where history cannot be read;
/// any other operator outside a non-empty S is replaced by a random operator
/// for its position. Returns whether anything changed.
bool repair_program(math::Bytecode& program, std::size_t k, kel::Rand48& rng, const Settings& settings);

}  // namespace evo
