// Constants fitted in double precision and snapped to simple values. The
// Levenberg-Marquardt solver comes from Eigen's unsupported modules, kept in
// this file alone: they are heavy to compile.

#include "evo/engine/polish.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <unsupported/Eigen/LevenbergMarquardt>
#include <unsupported/Eigen/NumericalDiff>

#include "evo/engine/coevolution_system.hpp"
#include "evo/engine/evaluate.hpp"
#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/evaluator_block.hpp"

namespace evo {

namespace {

constexpr std::size_t max_rows = 10000;
constexpr double snap_tolerance = 1e-9;
constexpr double rounding_floor = 1e-12;

struct Constant_at {
    std::size_t equation;
    std::size_t instruction;
};

std::vector<Constant_at> live_constants(const Solution& s) {
    std::vector<Constant_at> out;
    for (std::size_t e = 0; e < s.equations.size(); ++e) {
        const math::Bytecode& p = s.equations[e];
        for (std::size_t i = 0; i < p.ops.size() && out.size() < max_tuned_constants; ++i)
            if (p.ops[i].op.id == math::op::constant && p.is_live(std::ptrdiff_t(i))) out.push_back({e, i});
    }
    return out;
}

void set_constant(Solution& s, const Constant_at& at, double v) {
    s.equations[at.equation].ops[at.instruction].op.real = v;
    s.equations[at.equation].mark_dirty();
}

double constant(const Solution& s, const Constant_at& at) {
    return s.equations[at.equation].ops[at.instruction].op.real;
}

/// The training rows the fits run over: each series from the history depth
/// on, at most max_rows in all.
std::vector<math::Row_ref> fitting_rows(const Settings& settings) {
    std::vector<math::Row_ref> rows;
    const int h = std::max(settings.context.max_history_offset, 0);
    const math::Data_set& data = settings.training_data;
    for (std::size_t k = 0; k < data.series.size() && rows.size() < max_rows; ++k)
        for (int r = h; r < data.series[k].rows() && rows.size() < max_rows; ++r)
            rows.push_back(math::Row_ref{std::int32_t(k), r});
    return rows;
}

bool fits_least_squares(const Settings& settings) {
    const int m = settings.fitness_metric;
    return settings.target.op.id == math::op::equation_equal && settings.target.args.size() == 2 &&
           !(m >= metric::implicit_derivative_error && m <= metric::upward_excursion_error);
}

/// L - R on the fitting rows, with the solution's constants set to x.
struct Residual_functor : Eigen::DenseFunctor<double> {
    Solution* s;
    const std::vector<Constant_at>* at;
    const Settings* settings;
    const std::vector<math::Row_ref>* rows;
    mutable std::vector<double> left, right;

    Residual_functor(Solution& s_, const std::vector<Constant_at>& at_, const Settings& settings_,
                     const std::vector<math::Row_ref>& rows_)
        : Eigen::DenseFunctor<double>(int(at_.size()), int(rows_.size())),
          s(&s_),
          at(&at_),
          settings(&settings_),
          rows(&rows_),
          left(rows_.size()),
          right(rows_.size()) {}

    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& f) const {
        for (std::size_t j = 0; j < at->size(); ++j) set_constant(*s, (*at)[j], x[Eigen::Index(j)]);
        const math::Row_span span = math::Row_span::list(*rows);
        math::Block_evaluator& ev = math::thread_block_evaluator();
        const math::Expression& t = settings->target;
        ev.evaluate_tree(t.args[0], settings->training_data, span, settings->context, &s->equations, left.data());
        ev.evaluate_tree(t.args[1], settings->training_data, span, settings->context, &s->equations, right.data());
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const double d = left[i] - right[i];
            // A row the trial values break weighs heavily, so the solver backs
            // off from them instead of stopping on a NaN.
            f[Eigen::Index(i)] = std::isfinite(d) ? d : 1e150;
        }
        return 0;
    }
};

double training_error(const Solution& s, const Settings& settings) { return training_metric(s, settings, 0); }

/// The error below which two formulas cannot be told apart on these rows:
/// the rounding of the observed values, in the metric's units. 0 for the
/// metrics whose values are not errors.
double error_floor(const Settings& settings) {
    const std::vector<math::Row_ref> rows = fitting_rows(settings);
    if (rows.empty()) return 0;
    std::vector<double> left(rows.size());
    math::thread_block_evaluator().evaluate_tree(settings.target.args[0], settings.training_data,
                                                  math::Row_span::list(rows), settings.context, nullptr,
                                                  left.data());
    double sum = 0, sum2 = 0;
    std::size_t n = 0;
    for (double v : left)
        if (std::isfinite(v)) {
            sum += std::fabs(v);
            sum2 += v * v;
            ++n;
        }
    if (n == 0) return 0;
    const double mean_abs = sum / double(n);
    const double e = rounding_floor * mean_abs;
    const double mean = sum / double(n);
    const double variance = std::max(sum2 / double(n) - mean * mean, 1e-6);
    switch (settings.fitness_metric) {
    case metric::mean_absolute_error:
    case metric::median_absolute_error:
    case metric::interquartile_absolute_error: return e;
    case metric::maximum_error: return 2 * e;
    case metric::mean_squared_error:
    case metric::mean_log_squared_error: return e * e;
    case metric::normalized_squared_error: return e * e / variance;
    default: return 0;
    }
}

bool snaps_errors(int m) {
    return m == metric::mean_absolute_error || m == metric::mean_squared_error ||
           m == metric::normalized_squared_error || m == metric::maximum_error ||
           m == metric::mean_log_squared_error || m == metric::median_absolute_error ||
           m == metric::interquartile_absolute_error;
}

/// How far a constant may be from a simple value it snaps to.
double snap_window(double v) { return 1e-3 * std::max(std::fabs(v), 1e-3); }

/// The simple values near v, simplest first: 0, integers, p/q (q <= 12),
/// then p/q times or over pi, e, their square roots, and square roots of
/// p/q times or over pi and e.
std::vector<double> simple_values_near(double v) {
    std::vector<double> out{0.0};
    const double window = snap_window(v);
    const auto near = [&](double c) { return std::isfinite(c) && std::fabs(c - v) <= window; };
    const auto add_ratio = [&](double scale, bool root) {
        for (int q = 1; q <= 12; ++q) {
            // v = p/q * scale, or v = sqrt(p/q * scale)
            const double target = root ? v * v / scale : v / scale;
            const double p = std::round(target * q);
            if (p == 0 || std::fabs(p) > 1000) continue;
            double c = p / q * scale;
            if (root) c = std::copysign(std::sqrt(std::fabs(c)), v);
            if (near(c)) out.push_back(c);
        }
    };
    add_ratio(1.0, false);
    const double pi = 3.14159265358979323846, e = 2.71828182845904523536;
    for (double base : {pi, e, std::sqrt(pi), std::sqrt(e)}) {
        add_ratio(base, false);
        add_ratio(1 / base, false);
    }
    for (double base : {pi, e}) {
        add_ratio(base, true);
        add_ratio(1 / base, true);
    }
    return out;
}

/// Every live constant at once to its nearest simple value, when that keeps
/// the training error within `allowed`; then each to the first (simplest)
/// simple value near it that does. Whether any moved.
bool snap_each(Solution& s, const Settings& settings, double allowed) {
    bool snapped = false;
    // All at once first, each to its nearest simple value: fitted constants
    // can lean on each other (a factor 1 - 1e-8 beside one of 1 + 1e-8) so
    // that neither snaps alone.
    Solution together = s;
    bool moved = false;
    for (const Constant_at& c : live_constants(s)) {
        const double old = constant(s, c);
        double nearest = old;
        double distance = snap_window(old);
        bool found = false;
        // The simpler of two equally near values: they come first.
        for (double simple : simple_values_near(old))
            if (found ? std::fabs(simple - old) < distance : std::fabs(simple - old) <= distance) {
                nearest = simple;
                distance = std::fabs(simple - old);
                found = true;
            }
        if (!found || nearest == old) continue;
        set_constant(together, c, nearest);
        moved = true;
    }
    if (moved && training_error(together, settings) <= allowed) {
        s = std::move(together);
        snapped = true;
    }
    for (const Constant_at& c : live_constants(s)) {
        const double old = constant(s, c);
        for (double simple : simple_values_near(old)) {
            if (simple == old) break;
            set_constant(s, c, simple);
            if (training_error(s, settings) <= allowed) {
                snapped = true;
                break;
            }
            set_constant(s, c, old);
        }
    }
    return snapped;
}

}  // namespace

bool polish_constants(Solution& s, const Settings& settings) {
    if (!fits_least_squares(settings)) return false;
    const std::vector<Constant_at> at = live_constants(s);
    const std::vector<math::Row_ref> rows = fitting_rows(settings);
    if (at.empty() || rows.size() < at.size()) return false;
    const double before = training_error(s, settings);

    Solution trial = s;
    Eigen::VectorXd x(Eigen::Index(at.size()));
    for (std::size_t j = 0; j < at.size(); ++j) x[Eigen::Index(j)] = constant(s, at[j]);
    Residual_functor f(trial, at, settings, rows);
    Eigen::NumericalDiff<Residual_functor> df(f);
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<Residual_functor>> lm(df);
    lm.setMaxfev(100 * int(at.size() + 1));
    lm.minimize(x);
    if (!x.allFinite()) return false;
    for (std::size_t j = 0; j < at.size(); ++j) set_constant(trial, at[j], x[Eigen::Index(j)]);
    const double after = training_error(trial, settings);
    if (!(after < before) && !(std::isfinite(after) && !std::isfinite(before))) return false;
    s = std::move(trial);
    return true;
}

bool snap_constants(Solution& s, kel::Rand48& rng, const Settings& settings) {
    if (!fits_least_squares(settings) || !snaps_errors(settings.fitness_metric)) return false;
    const std::vector<Constant_at> at = live_constants(s);
    if (at.empty()) return false;
    const double reference = training_error(s, settings);
    if (!std::isfinite(reference)) return false;
    const double allowed = std::max(reference * (1 + snap_tolerance), error_floor(settings));

    if (!snap_each(s, settings, allowed)) return false;
    // 0 * term, 1 * term and folded constants go; the result must still be
    // as good, or the snapped programs stay as they are. Folding snapped
    // constants can leave a product a rounding away from a simple value
    // (11/3 times 3/11 is 0.9999999999999999), so what folded is snapped
    // and tidied once more. Simplifying can also expand a product of sums
    // into a longer sum of powers; then the snapped program stays as it is,
    // or the candidate as it came, as simple and as accurate to within
    // rounding, would keep its place on the front beside it.
    Solution tidy = s;
    optimise_candidate(tidy, rng, settings);
    if (snap_each(tidy, settings, allowed)) optimise_candidate(tidy, rng, settings);
    if (training_error(tidy, settings) <= allowed &&
        solution_complexity(tidy, settings) <= solution_complexity(s, settings))
        s = std::move(tidy);
    return true;
}

void refine_candidate(Solution& s, kel::Rand48& rng, const Settings& settings) {
    polish_constants(s, settings);
    if (settings.get(keys::snap_constants)) snap_constants(s, rng, settings);
}

}  // namespace evo
