#pragma once
/// The measures the engine attaches to a solution: its fitness on the
/// island's best predictor (with one constant-tuning step), the plain metric
/// on a predictor, its exact error on the training or validation data, its
/// complexity, and the metric substitution of odd islands.

#include <array>
#include <cstddef>
#include <vector>

#include "evo/engine/predictor.hpp"
#include "evo/engine/solution.hpp"
#include "evo/engine/step_context.hpp"
#include "kel/rand48.hpp"
#include "math/expr/evaluator_block.hpp"

namespace evo {

class Settings;

/// Most constants one tuning step touches: the first live `constant`
/// instructions, equation by equation, instruction by instruction.
constexpr std::size_t max_tuned_constants = 100;

/// The metric an island scores with: `metric`, except that islands 1, 5, 9,
/// ... (island % 4 == 1, the remainder keeping the sign) use metric 0 unless
/// `metric` is one of 10 to 13. Island 0 never changes it.
int island_metric(int metric, int island);

/// The predictor's rows as the evaluators' row list: record by record,
/// rows[0] to rows[3] of each (lane k of a record is rows[k]). Replaces `out`.
void predictor_row_refs(const Predictor& predictor, std::vector<math::Row_ref>& out);

/// The plain metric: the metric after the island rule, over the predictor's
/// rows of settings.training_data (single precision). Adds 4 per record to
/// settings.evaluations. A predictor without records gives +infinity, as
/// every metric does on no rows.
double plain_metric(const Solution& s, const Predictor& predictor, const Settings& settings, int island);
/// The same on the context's best predictor and island.
double plain_metric(const Solution& s, const Step_context& context);

/// The exact fitness: the metric after the island rule over every row of
/// settings.training_data (double precision).
double training_metric(const Solution& s, const Settings& settings, int island);

/// One constant-tuning step from the plain value `base` of `s` on the
/// context's predictor. Collects the live `constant` instructions (at most
/// max_tuned_constants); none: returns base, draws nothing, changes nothing.
/// Otherwise one bit decides:
/// - 1: one constant, picked by uniform_int(0, n - 1), moves: a second bit
///   chooses old + uniform_real(-0.1, 0.1) (1) or old * uniform_real(0.5, 2)
///   (0). Kept when the re-measured value is finite and not above base, and
///   then returned; otherwise the old value is put back and base returned.
/// - 0: every collected constant gets its own uniform_real(-0.01, 0.01),
///   drawn in collection order. Kept when the re-measured value is finite
///   and below base, and then returned; otherwise all are put back and base
///   returned.
/// A changed program is marked dirty (and stays so when the change is put
/// back). The re-measure is plain_metric, so it adds to the evaluation count.
double tune_constants(Solution& s, kel::Rand48& rng, const Step_context& context, double base);

/// The fitness during evolution: tune_constants(s, rng, context,
/// plain_metric(s, context)).
double evaluate(Solution& s, kel::Rand48& rng, const Step_context& context);

/// Where the solution goes on a front: {the metric after the island rule
/// over every row of settings.validation_data, solution_complexity}. The
/// error is as computed (the front ranks NaN last).
std::array<double, 2> front_metrics(const Solution& s, const Settings& settings, int island);

/// solution_complexity and equation_in_use (solution_complexity.hpp) on the
/// settings' target and context.
double solution_complexity(const Solution& s, const Settings& settings);
bool equation_in_use(const Settings& settings, const Solution& s, std::size_t i);

}  // namespace evo
