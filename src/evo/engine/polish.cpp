// Constants fitted in double precision and snapped to simple values. The
// Levenberg-Marquardt solver comes from Eigen's unsupported modules, kept in
// this file alone: they are heavy to compile.

#include "evo/engine/polish.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/QR>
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
constexpr double rounding_floor = 1e-12;
/// The islands' fits stop sooner than the front's: the rows are few, and a
/// member whose fit has not settled is fitted again in a later generation.
constexpr int island_fit_evaluations = 20;
/// Half-width of a constant's confidence interval, in standard errors.
constexpr double interval_width = 3;
/// Largest chance that a constant known only to within its interval meets
/// a simple value of the kind tried by accident: the grid of simple values
/// is dense (nearly every number in [0.5, 5] lies within 0.1% of one), so a
/// value in the interval says nothing unless the interval is much narrower
/// than the spacing of values that simple.
constexpr double coincidence_chance = 1e-3;

struct Constant_at {
    std::size_t equation;
    std::size_t instruction;
    bool operator==(const Constant_at& o) const { return equation == o.equation && instruction == o.instruction; }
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

/// The rows of `data` the fits and judgements run over: each series from
/// the history depth on, at most max_rows in all.
std::vector<math::Row_ref> rows_of(const math::Data_set& data, const Settings& settings) {
    std::vector<math::Row_ref> rows;
    const int h = std::max(settings.context.max_history_offset, 0);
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

/// L - R on the rows of a data set, with the constants at `at` set to x.
struct Residual_functor : Eigen::DenseFunctor<double> {
    Solution* s;
    const std::vector<Constant_at>* at;
    const Settings* settings;
    const math::Data_set* data;
    const std::vector<math::Row_ref>* rows;
    mutable std::vector<double> left, right;

    Residual_functor(Solution& s_, const std::vector<Constant_at>& at_, const Settings& settings_,
                     const math::Data_set& data_, const std::vector<math::Row_ref>& rows_)
        : Eigen::DenseFunctor<double>(int(at_.size()), int(rows_.size())),
          s(&s_),
          at(&at_),
          settings(&settings_),
          data(&data_),
          rows(&rows_),
          left(rows_.size()),
          right(rows_.size()) {}

    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& f) const {
        for (std::size_t j = 0; j < at->size(); ++j) set_constant(*s, (*at)[j], x[Eigen::Index(j)]);
        const math::Row_span span = math::Row_span::list(*rows);
        math::Block_evaluator& ev = math::thread_block_evaluator();
        const math::Expression& t = settings->target;
        ev.evaluate_tree(t.args[0], *data, span, settings->context, &s->equations, left.data());
        ev.evaluate_tree(t.args[1], *data, span, settings->context, &s->equations, right.data());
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

/// Levenberg-Marquardt least squares of L - R over the training rows, on
/// the constants at `at` (the others stay). The fitted values, or none
/// when the fit leaves the finite numbers.
bool fit_constants(Solution& s, const std::vector<Constant_at>& at, const Settings& settings,
                   const std::vector<math::Row_ref>& rows, int evaluations_per_constant = 100) {
    if (at.empty() || rows.size() < at.size()) return false;
    Eigen::VectorXd x(Eigen::Index(at.size()));
    for (std::size_t j = 0; j < at.size(); ++j) x[Eigen::Index(j)] = constant(s, at[j]);
    Solution trial = s;
    Residual_functor f(trial, at, settings, settings.training_data, rows);
    Eigen::NumericalDiff<Residual_functor> df(f);
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<Residual_functor>> lm(df);
    lm.setMaxfev(evaluations_per_constant * int(at.size() + 1));
    lm.minimize(x);
    if (!x.allFinite()) return false;
    for (std::size_t j = 0; j < at.size(); ++j) set_constant(s, at[j], x[Eigen::Index(j)]);
    return true;
}

/// The squared-error loss the constants are fitted for: the mean of
/// (L - R)^2 over rows of a data set. A non-finite row makes it infinite.
double mean_squared_residual(const Solution& s, const Settings& settings, const math::Data_set& data,
                             const std::vector<math::Row_ref>& rows) {
    if (rows.empty()) return std::numeric_limits<double>::infinity();
    Solution copy = s;
    const std::vector<Constant_at> none;
    Residual_functor f(copy, none, settings, data, rows);
    Eigen::VectorXd r(Eigen::Index(rows.size()));
    f(Eigen::VectorXd(), r);
    if (r.cwiseAbs().maxCoeff() >= 1e150) return std::numeric_limits<double>::infinity();
    return r.squaredNorm() / double(rows.size());
}

/// The rounding of the observed values, as a mean squared residual: below
/// it two formulas cannot be told apart on these rows.
double rounding_loss(const Settings& settings, const std::vector<math::Row_ref>& rows) {
    if (rows.empty()) return 0;
    std::vector<double> left(rows.size());
    math::thread_block_evaluator().evaluate_tree(settings.target.args[0], settings.training_data,
                                                  math::Row_span::list(rows), settings.context, nullptr,
                                                  left.data());
    double sum = 0;
    std::size_t n = 0;
    for (double v : left)
        if (std::isfinite(v)) {
            sum += std::fabs(v);
            ++n;
        }
    if (n == 0) return 0;
    const double e = rounding_floor * sum / double(n);
    return e * e;
}

bool snaps_errors(int m) {
    return m == metric::mean_absolute_error || m == metric::mean_squared_error ||
           m == metric::normalized_squared_error || m == metric::maximum_error ||
           m == metric::mean_log_squared_error || m == metric::median_absolute_error ||
           m == metric::interquartile_absolute_error;
}

/// How far a constant may be from a simple value it snaps to.
double snap_window(double v) { return 1e-3 * std::max(std::fabs(v), 1e-3); }

/// A simple value, and how many values as simple as it lie in a unit
/// around it: the rarer its kind, the less it takes to believe in it.
struct Simple_value {
    double value;
    double density;
};

/// Fractions p/q in lowest terms with q <= d, per unit length.
double fractions_per_unit(int d) {
    static const double totient_sums[] = {0, 1, 2, 4, 6, 10, 12, 18, 22, 28, 32, 42, 46};
    return totient_sums[std::clamp(d, 0, 12)];
}

/// The simple values near v, simplest (sparsest) first: 0, integers, p/q
/// (q <= 12), then p/q times or over pi, e, their square roots, and square
/// roots of p/q times or over pi and e.
std::vector<Simple_value> simple_values_near(double v) {
    std::vector<Simple_value> out{{0.0, 1.0}};
    const double window = snap_window(v);
    const auto near = [&](double c) { return std::isfinite(c) && std::fabs(c - v) <= window; };
    const double pi = 3.14159265358979323846, e = 2.71828182845904523536;
    // Every base below, and their inverses, side by side: a multiple of one
    // of them is one of that many kinds.
    double scales = 0, root_scales = 0;
    for (double base : {pi, e, std::sqrt(pi), std::sqrt(e)}) scales += base + 1 / base;
    for (double base : {pi, e}) root_scales += base + 1 / base;
    const auto add_ratio = [&](double scale, bool root, double kinds) {
        for (int q = 1; q <= 12; ++q) {
            // v = p/q * scale, or v = sqrt(p/q * scale)
            const double target = root ? v * v / scale : v / scale;
            const double p = std::round(target * q);
            if (p == 0 || std::fabs(p) > 1000) continue;
            double c = p / q * scale;
            if (root) c = std::copysign(std::sqrt(std::fabs(c)), v);
            if (!near(c)) continue;
            const int d = q / std::gcd(int(std::fabs(p)), q);
            // sqrt(t): values of t spaced 1/n lie 1/(2 |v| n) apart.
            out.push_back({c, fractions_per_unit(d) * kinds * (root ? 2 * std::fabs(v) : 1.0)});
        }
    };
    add_ratio(1.0, false, 1);
    for (double base : {pi, e, std::sqrt(pi), std::sqrt(e)}) {
        add_ratio(base, false, scales);
        add_ratio(1 / base, false, scales);
    }
    for (double base : {pi, e}) {
        add_ratio(base, true, root_scales);
        add_ratio(1 / base, true, root_scales);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Simple_value& a, const Simple_value& b) { return a.density < b.density; });
    return out;
}

/// How well the training rows pin the constants down: the least-squares
/// optimum the Gauss-Newton step from the present values points to, each
/// constant's standard error there (from the Jacobian of L - R and the
/// residual variance), and that variance.
struct Constant_spread {
    std::vector<double> center;
    std::vector<double> standard_error;
    double variance = std::numeric_limits<double>::infinity();
    std::size_t rows = 0;
};

Constant_spread constant_spread(const Solution& s, const std::vector<Constant_at>& at, const Settings& settings,
                                const std::vector<math::Row_ref>& rows) {
    Constant_spread out;
    const std::size_t p = at.size();
    out.center.assign(p, 0);
    out.standard_error.assign(p, std::numeric_limits<double>::infinity());
    out.rows = rows.size();
    for (std::size_t j = 0; j < p; ++j) out.center[j] = constant(s, at[j]);
    if (p == 0 || rows.size() <= p) return out;

    Solution trial = s;
    Residual_functor f(trial, at, settings, settings.training_data, rows);
    Eigen::VectorXd x(static_cast<Eigen::Index>(p));
    for (std::size_t j = 0; j < p; ++j) x[Eigen::Index(j)] = out.center[j];
    const Eigen::Index n = Eigen::Index(rows.size());
    Eigen::VectorXd r(n), plus(n), minus(n);
    f(x, r);
    if (r.cwiseAbs().maxCoeff() >= 1e150) return out;
    Eigen::MatrixXd J(n, Eigen::Index(p));
    for (std::size_t j = 0; j < p; ++j) {
        // Central differences: their error is far below any interval that
        // can let a snap through.
        const double h = 1e-6 * std::max(std::fabs(x[Eigen::Index(j)]), 1e-6);
        Eigen::VectorXd xp = x, xm = x;
        xp[Eigen::Index(j)] += h;
        xm[Eigen::Index(j)] -= h;
        f(xp, plus);
        f(xm, minus);
        J.col(Eigen::Index(j)) = (plus - minus) / (xp[Eigen::Index(j)] - xm[Eigen::Index(j)]);
    }
    if (!J.allFinite() || J.cwiseAbs().maxCoeff() >= 1e140) return out;
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(J);
    // Constants that trade off against each other (a product of two) are
    // not pinned down one by one: no interval, no snap on that ground.
    if (qr.rank() < Eigen::Index(p)) return out;
    const Eigen::VectorXd step = qr.solve(-r);
    const Eigen::VectorXd after = r + J * step;
    out.variance = after.squaredNorm() / double(rows.size() - p);
    const Eigen::MatrixXd inverse = (J.transpose() * J).inverse();
    for (std::size_t j = 0; j < p; ++j) {
        out.center[j] = x[Eigen::Index(j)] + step[Eigen::Index(j)];
        const double v = out.variance * inverse(Eigen::Index(j), Eigen::Index(j));
        if (std::isfinite(v) && v >= 0) out.standard_error[j] = std::sqrt(v);
    }
    return out;
}

/// What a snap is judged against.
struct Snap_judge {
    const Settings* settings;
    std::vector<math::Row_ref> training_rows;
    std::vector<math::Row_ref> judged_rows;
    /// Mean squared residual that only rounding explains.
    double rounding = 0;

    explicit Snap_judge(const Settings& s)
        : settings(&s),
          training_rows(rows_of(s.training_data, s)),
          judged_rows(rows_of(s.validation_data, s)),
          rounding(rounding_loss(s, training_rows)) {}

    /// The loss on the held-out rows (the training rows when every row
    /// trains and validates alike).
    double judged(const Solution& s) const {
        return mean_squared_residual(s, *settings, settings->validation_data, judged_rows);
    }
    /// A formula that is exact to within rounding on the training rows.
    bool exact(const Solution& s) const {
        return mean_squared_residual(s, *settings, settings->training_data, training_rows) <= rounding;
    }
    /// The judged loss a snap may reach from `before`: what moving the
    /// constants within their intervals explains (the fitted curve moves
    /// by z^2 variance / n in mean square), and the chance difference of
    /// that on the held-out rows.
    double allowed(double before, const Constant_spread& spread) const {
        if (!std::isfinite(spread.variance) || spread.rows == 0) return before;
        const double n = double(spread.rows), m = double(std::max<std::size_t>(judged_rows.size(), 1));
        return before + interval_width * interval_width * spread.variance / n +
               2 * interval_width * spread.variance / std::sqrt(n * m) + rounding;
    }
};

/// Whether the data support reading constant j as `simple`: it lies in the
/// constant's confidence interval, and that interval is narrow enough that
/// values this simple seldom fall in it by chance.
bool supported(const Constant_spread& spread, std::size_t j, const Simple_value& simple) {
    const double se = spread.standard_error[j];
    if (!std::isfinite(se)) return false;
    const double half_width = interval_width * se;
    return std::fabs(simple.value - spread.center[j]) <= half_width &&
           2 * half_width * simple.density <= coincidence_chance;
}

/// Every live constant at once to its nearest simple value, when the
/// result stays exact or each move is supported and the held-out loss
/// allows it; then each to the simplest simple value the same tests let
/// through, refitting the constants not yet snapped. Whether any moved.
bool snap_each(Solution& s, const Snap_judge& judge) {
    const Settings& settings = *judge.settings;
    std::vector<Constant_at> at = live_constants(s);
    Constant_spread spread = constant_spread(s, at, settings, judge.training_rows);
    double before = judge.judged(s);
    bool snapped = false;

    // All at once first, each to its nearest simple value: fitted constants
    // can lean on each other (a factor 1 - 1e-8 beside one of 1 + 1e-8) so
    // that neither snaps alone.
    Solution together = s;
    bool moved = false, all_supported = true;
    for (std::size_t j = 0; j < at.size(); ++j) {
        const double old = constant(s, at[j]);
        const Simple_value* nearest = nullptr;
        double distance = snap_window(old);
        const std::vector<Simple_value> values = simple_values_near(old);
        // The simpler of two equally near values: they come first.
        for (const Simple_value& simple : values)
            if (nearest ? std::fabs(simple.value - old) < distance : std::fabs(simple.value - old) <= distance) {
                nearest = &simple;
                distance = std::fabs(simple.value - old);
            }
        if (!nearest || nearest->value == old) continue;
        set_constant(together, at[j], nearest->value);
        moved = true;
        all_supported = all_supported && supported(spread, j, *nearest);
    }
    if (moved && (judge.exact(together) ||
                  (all_supported && judge.judged(together) <= judge.allowed(before, spread)))) {
        s = std::move(together);
        snapped = true;
        spread = constant_spread(s, at, settings, judge.training_rows);
        before = judge.judged(s);
    }

    std::vector<Constant_at> fixed;
    for (std::size_t j = 0; j < at.size(); ++j) {
        const double old = constant(s, at[j]);
        for (const Simple_value& simple : simple_values_near(old)) {
            if (simple.value == old) {
                fixed.push_back(at[j]);
                break;
            }
            Solution trial = s;
            set_constant(trial, at[j], simple.value);
            bool keep = judge.exact(trial);
            if (!keep && supported(spread, j, simple)) {
                // The others take up what the move changed.
                std::vector<Constant_at> free;
                for (const Constant_at& c : at)
                    if (!(c == at[j]) && std::find(fixed.begin(), fixed.end(), c) == fixed.end()) free.push_back(c);
                fit_constants(trial, free, settings, judge.training_rows);
                keep = judge.judged(trial) <= judge.allowed(before, spread);
            }
            if (!keep) continue;
            s = std::move(trial);
            snapped = true;
            fixed.push_back(at[j]);
            spread = constant_spread(s, at, settings, judge.training_rows);
            before = judge.judged(s);
            break;
        }
    }
    return snapped;
}

}  // namespace

namespace {

bool polish_constants_at(Solution& s, const std::vector<Constant_at>& at, const Settings& settings) {
    if (!fits_least_squares(settings)) return false;
    const std::vector<math::Row_ref> rows = rows_of(settings.training_data, settings);
    if (at.empty() || rows.size() < at.size()) return false;
    const double before = training_error(s, settings);

    Solution trial = s;
    if (!fit_constants(trial, at, settings, rows)) return false;
    const double after = training_error(trial, settings);
    if (!(after < before) && !(std::isfinite(after) && !std::isfinite(before))) return false;
    s = std::move(trial);
    return true;
}

bool at_simple_value(double v) {
    for (const Simple_value& simple : simple_values_near(v))
        if (simple.value == v) return true;
    return false;
}

}  // namespace

bool polish_constants(Solution& s, const Settings& settings) {
    return polish_constants_at(s, live_constants(s), settings);
}

double fit_constants_on_rows(Solution& s, const std::vector<math::Row_ref>& rows, const Settings& settings,
                             int island, double fitness) {
    if (!fits_least_squares(settings)) return fitness;
    const std::vector<Constant_at> at = live_constants(s);
    // Twice as many rows as constants, or the fit only threads the rows.
    if (at.empty() || rows.size() < 2 * at.size()) return fitness;
    Solution trial = s;
    if (!fit_constants(trial, at, settings, rows, island_fit_evaluations)) return fitness;
    const double after = evaluate_metric(island_metric(settings.fitness_metric, island), trial.equations, rows,
                                         settings.training_data, settings);
    if (!(after < fitness) || !std::isfinite(after)) return fitness;
    s = std::move(trial);
    return after;
}

bool refit_free_constants(Solution& s, const Settings& settings) {
    std::vector<Constant_at> at = live_constants(s);
    const auto settled = [&](const Constant_at& c) { return at_simple_value(constant(s, c)); };
    at.erase(std::remove_if(at.begin(), at.end(), settled), at.end());
    return polish_constants_at(s, at, settings);
}

bool snap_constants(Solution& s, kel::Rand48& rng, const Settings& settings) {
    if (!fits_least_squares(settings) || !snaps_errors(settings.fitness_metric)) return false;
    if (live_constants(s).empty()) return false;
    const Snap_judge judge(settings);
    if (!std::isfinite(judge.judged(s))) return false;

    if (!snap_each(s, judge)) return false;
    // 0 * term, 1 * term and folded constants go; the result must still be
    // as good, or the snapped programs stay as they are. Folding snapped
    // constants can leave a product a rounding away from a simple value
    // (11/3 times 3/11 is 0.9999999999999999), so what folded is snapped
    // and tidied once more. Simplifying can also expand a product of sums
    // into a longer sum of powers; then the snapped program stays as it is,
    // or the candidate as it came, as simple and as accurate to within
    // rounding, would keep its place on the front beside it.
    const double snapped = judge.judged(s);
    Solution tidy = s;
    optimise_candidate(tidy, rng, settings);
    if (snap_each(tidy, judge)) optimise_candidate(tidy, rng, settings);
    if (judge.judged(tidy) <= snapped * (1 + 1e-9) + judge.rounding &&
        solution_complexity(tidy, settings) <= solution_complexity(s, settings))
        s = std::move(tidy);
    return true;
}

void refine_candidate(Solution& s, kel::Rand48& rng, const Settings& settings) {
    polish_constants(s, settings);
    if (settings.get(keys::snap_constants)) snap_constants(s, rng, settings);
}

}  // namespace evo
