/*
 * Computes the scores a solution gets. island_metric picks the metric for an island,
 * predictor_row_refs turns each predictor record into four row references, and plain_metric scores
 * on those rows using a per-thread buffer. training_metric and front_metrics score on whole data
 * sets. tune_constants moves live constants and keeps a move only when the plain metric, measured
 * again, is finite and good enough. evaluate feeds plain_metric into one tuning step.
 */
#include "evo/engine/evaluate.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "evo/engine/solution_complexity.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"

namespace evo {

namespace {

/// Where a tunable constant lives.
struct Constant_at {
    std::size_t equation;
    std::size_t instruction;
};

/// The live `constant` instructions, equation by equation, instruction by
/// instruction, at most max_tuned_constants of them.
std::size_t collect_constants(Solution& s, Constant_at* out) {
    std::size_t n = 0;
    for (std::size_t e = 0; e < s.equations.size(); ++e) {
        const math::Bytecode& program = s.equations[e];
        for (std::size_t i = 0; i < program.ops.size(); ++i) {
            if (program.ops[i].op.id != math::op::constant || !program.is_live(std::ptrdiff_t(i))) continue;
            out[n++] = Constant_at{e, i};
            // Stopping at the cap keeps writes inside the caller's array of max_tuned_constants
            // entries; live constants past the first hundred are never collected.
            if (n == max_tuned_constants) return n;
        }
    }
    return n;
}

// A reference into the instruction, so tuning reads, changes and restores the constant in place.
double& constant_value(Solution& s, const Constant_at& at) {
    return s.equations[at.equation].ops[at.instruction].op.real;
}

/// The predictor's rows, kept per thread so scoring allocates nothing.
std::vector<math::Row_ref>& row_buffer() {
    // Each thread has its own vector, so islands on different threads never share it, and its
    // capacity carries over between calls.
    thread_local std::vector<math::Row_ref> rows;
    return rows;
}

}  // namespace

int island_metric(int metric, int island) {
    // Metrics from implicit_derivative_error to upward_excursion_error are never swapped. Example:
    // island 5 gives 5 % 4 == 1, so a metric outside that range becomes mean_absolute_error;
    // island -3 gives -3 and keeps its metric.
    const bool keeps = metric >= metric::implicit_derivative_error && metric <= metric::upward_excursion_error;
    return !keeps && island % 4 == 1 ? metric::mean_absolute_error : metric;
}

void predictor_row_refs(const Predictor& predictor, std::vector<math::Row_ref>& out) {
    out.clear();
    // Four row references per record: 3 records give 12 entries, record by record.
    out.reserve(predictor.records.size() * 4);
    for (const predictor_row& r : predictor.records)
        for (int k = 0; k < 4; ++k) out.push_back(math::Row_ref{r.series, r.rows[k]});
}

double plain_metric(const Solution& s, const Predictor& predictor, const Settings& settings, int island) {
    std::vector<math::Row_ref>& rows = row_buffer();
    predictor_row_refs(predictor, rows);
    return evaluate_metric(island_metric(settings.fitness_metric, island), s.equations, rows,
                           settings.training_data, settings);
}

double plain_metric(const Solution& s, const Step_context& context) {
    return plain_metric(s, context.predictor.encoding, context.settings, context.island_index);
}

double training_metric(const Solution& s, const Settings& settings, int island) {
    return evaluate_metric(island_metric(settings.fitness_metric, island), s.equations, settings.training_data,
                           settings);
}

double tune_constants(Solution& s, kel::Rand48& rng, const Step_context& context, double base) {
    Constant_at at[max_tuned_constants];
    const std::size_t n = collect_constants(s, at);
    if (n == 0) return base;

    // The drawn bit picks the branch, so later draws depend on it.
    if (rng.bit()) {
        // One constant, a larger move; kept when no worse.
        const Constant_at& c = at[rng.uniform_int(0, int(n) - 1)];
        double& value = constant_value(s, c);
        const double old = value;
        value = rng.bit() ? old + rng.uniform_real(-0.1, 0.1) : old * rng.uniform_real(0.5, 2.0);
        s.equations[c.equation].mark_dirty();
        const double measured = plain_metric(s, context);
        // A tie is kept; a NaN or infinite result fails isfinite and is rolled back.
        if (base >= measured && std::isfinite(measured)) return measured;
        // Only the value is restored; the equation stays marked dirty.
        constant_value(s, c) = old;
        return base;
    }

    // Every constant, a small move each; kept when better.
    double old[max_tuned_constants];
    for (std::size_t i = 0; i < n; ++i) {
        double& value = constant_value(s, at[i]);
        old[i] = value;
        value += rng.uniform_real(-0.01, 0.01);
        s.equations[at[i].equation].mark_dirty();
    }
    const double measured = plain_metric(s, context);
    // Unlike the single-constant move, a tie is rolled back here.
    if (measured < base && std::isfinite(measured)) return measured;
    for (std::size_t i = 0; i < n; ++i) constant_value(s, at[i]) = old[i];
    return base;
}

double evaluate(Solution& s, kel::Rand48& rng, const Step_context& context) {
    return tune_constants(s, rng, context, plain_metric(s, context));
}

std::array<double, 2> front_metrics(const Solution& s, const Settings& settings, int island) {
    const double error = evaluate_metric(island_metric(settings.fitness_metric, island), s.equations,
                                         settings.validation_data, settings);
    return {error, solution_complexity(s, settings)};
}

double solution_complexity(const Solution& s, const Settings& settings) {
    return solution_complexity(s, settings.target, settings.context);
}

bool equation_in_use(const Settings& settings, const Solution& s, std::size_t i) {
    return equation_in_use(settings.target, s, i);
}

}  // namespace evo
