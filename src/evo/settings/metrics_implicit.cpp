// Metric 10 (the slope an implicit equation F = LHS - RHS implies between
// two inputs against the slope the data shows) and the coefficient count of
// the corrected Akaike criterion.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "evo/settings/metrics.hpp"
#include "evo/settings/metrics_rows.hpp"
#include "evo/settings/settings.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/derivative.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/expression.hpp"

namespace evo {

namespace {

// Whole when v equals its floor. A NaN never compares equal, so it is not whole, while an infinity
// equals its own floor and counts as whole.
bool whole(double v) { return v == std::floor(v); }

/// Variable nodes anywhere in the tree.
void collect_variables(const math::Expression& e, std::set<std::int32_t>& out) {
    // The set keeps each column index once and in ascending order, so the later pair loop tries
    // columns from the lowest index up.
    if (e.op.id == math::op::variable) out.insert(e.op.x_index);
    for (const math::Expression& a : e.args) collect_variables(a, out);
}

void collect_functions(const math::Expression& e, std::set<std::int32_t>& out) {
    // Records the function index of every f_ node, arguments included; a function called several
    // times appears once.
    if (e.op.id == math::op::f_) out.insert(e.op.misc_index);
    for (const math::Expression& a : e.args) collect_functions(a, out);
}

/// F = LHS - RHS with the candidate's bodies put in for its calls; a target
/// that is not an equation is F itself.
math::Expression implicit_function(const std::vector<math::Bytecode>& programs, const Settings& settings) {
    math::Expression f = settings.target;
    // An equation with at least two arguments becomes a subtraction, so F = LHS - RHS. Any other
    // target is kept as it stands before the calls are inlined.
    if (f.op.id == math::op::equation_equal && f.args.size() >= 2) f.op = math::Op(math::op::subtract);
    return math::inline_functions(f, programs, settings.context);
}

/// A row with a row on either side in its series, from h + 1 on.
bool interior(const math::Data_set& data, const math::Row_ref& r, int h) {
    if (r.series < 0 || std::size_t(r.series) >= data.series.size()) return false;
    const int rows = data.series[std::size_t(r.series)].rows();
    // Row - 1 must lie past the history and row + 1 inside the series. For example, with h = 2 and
    // 10 rows, rows 3 to 8 qualify.
    return r.row >= h + 1 && r.row <= rows - 2;
}

/// Column `column` at `offset` rows from an interior row.
double column_value(const math::Data_set& data, const math::Row_ref& r, int column, int offset) {
    const math::Data_series& s = data.series[std::size_t(r.series)];
    if (column >= s.columns()) return std::numeric_limits<double>::quiet_NaN();
    return s.x[column][r.row + offset];
}

/// The metric over the listed interior rows.
double implicit_error(const std::vector<math::Bytecode>& programs, const std::vector<math::Row_ref>& rows,
                      const math::Data_set& data, const Settings& settings) {
    using metric_rows::infinity;
    if (rows.empty()) return infinity;

    // 1. The weighted median of F over the rows.
    math::Block_evaluator& ev = metric_rows::evaluator_for(settings.target);
    metric_rows::Scratch<double>& sc = metric_rows::scratch<double>();
    sc.left.resize(metric_rows::chunk_rows);
    sc.right.resize(metric_rows::chunk_rows);
    std::vector<double> weights(rows.size());
    Weighted_median median;
    // Evaluated in chunks of chunk_rows through the shared per-thread scratch. The weights are
    // kept for each row because the pair loop below needs them again.
    for (std::size_t first = 0; first < rows.size(); first += metric_rows::chunk_rows) {
        const std::size_t n = std::min(metric_rows::chunk_rows, rows.size() - first);
        metric_rows::evaluate_sides(ev, programs, data, math::Row_span::list(rows.data() + first, n),
                                    settings.context, sc);
        for (std::size_t i = 0; i < n; ++i) {
            weights[first + i] = metric_rows::row_weight(data, rows[first + i]);
            median.add(sc.left[i] - sc.right[i], weights[first + i]);
        }
    }
    // With a NaN median the offset is NaN, so every pair's v is NaN, none passes v < best, and the
    // result is infinity.
    const double c = median.estimate();
    // The median of F shifts every pair's score by log(c² + 1) / 64. For example, c = 0 adds 0,
    // and c = 1 adds about 0.0108.
    const double offset = std::log(c * c + 1) / 64;

    // 2. The inputs the target uses whose columns qualify.
    std::set<std::int32_t> used;
    collect_variables(settings.target, used);
    std::vector<int> columns;
    for (std::int32_t v : used)
        if (v >= 0 && v < data.columns() && std::size_t(v) < data.x_stats.size() &&
            implicit_column_qualifies(data.x_stats[std::size_t(v)]))
            columns.push_back(int(v));
    // At least one pair of qualifying columns is needed; with fewer there is nothing to compare.
    if (columns.size() < 2) return infinity;

    // 3. Partial derivatives of F by each of those inputs at every row, then
    // every pair.
    const math::Expression f = implicit_function(programs, settings);
    // Laid out as partial[column position][row position], matching the order of columns and rows.
    std::vector<std::vector<double>> partial(columns.size(), std::vector<double>(rows.size()));
    for (std::size_t k = 0; k < columns.size(); ++k)
        for (std::size_t i = 0; i < rows.size(); ++i)
            partial[k][i] = math::derivative(f, data, rows[i].series, rows[i].row, settings.context, columns[k]);

    // Turns NaN and ±infinity into +infinity, so one bad row makes the pair's error infinite
    // instead of NaN.
    auto finite_or_worst = [](double v) { return std::isfinite(v) ? v : infinity; };
    double best = infinity;
    for (std::size_t a = 0; a < columns.size(); ++a)
        for (std::size_t b = a + 1; b < columns.size(); ++b) {
            const int ci = columns[a], cj = columns[b];
            const double sd_i = data.x_stats[std::size_t(ci)].sd, sd_j = data.x_stats[std::size_t(cj)].sd;
            metric_rows::Kahan error, weight;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const math::Row_ref& r = rows[i];
                const double xi[3] = {column_value(data, r, ci, -1), column_value(data, r, ci, 0),
                                      column_value(data, r, ci, 1)};
                const double xj[3] = {column_value(data, r, cj, -1), column_value(data, r, cj, 0),
                                      column_value(data, r, cj, 1)};
                // s_ji is the data's slope of column j against column i at the row; s_ij is the
                // reverse. Both use the neighbouring rows.
                const double s_ji = three_point_slope(xi[0], xj[0], xi[1], xj[1], xi[2], xj[2]);
                const double s_ij = three_point_slope(xj[0], xi[0], xj[1], xi[1], xj[2], xi[2]);
                const double fi = partial[a][i], fj = partial[b][i], w = weights[i];
                const double fit_ji = finite_or_worst(std::fabs(1 - std::fabs(s_ji) * sd_i / sd_j));
                const double fit_ij = finite_or_worst(std::fabs(1 - std::fabs(s_ij) * sd_j / sd_i));
                // Picks the direction whose slope, in standard-deviation units, is nearer 1; ties
                // take the ij branch. For example, with sd_i = 1, sd_j = 2 and both slopes 1:
                // fit_ji = |1 - 0.5| = 0.5 and fit_ij = |1 - 2| = 1, so ji wins. The error |Fi/Fj
                // + s_ji| is 0 when the data's slope equals -Fi/Fj.
                if (fit_ji < fit_ij)
                    error.add(sd_i / sd_j * w * finite_or_worst(std::fabs(fi / fj + s_ji)));
                else
                    error.add(sd_j / sd_i * w * finite_or_worst(std::fabs(fj / fi + s_ij)));
                weight.add(w);
            }
            // A weighted mean for the pair; a zero weight sum divides by 1.
            const double u = error.s / (weight.s == 0 ? 1.0 : weight.s);
            const double v = u + offset;
            // Only the best pair of columns counts.
            if (v < best) best = v;
        }
    return finite_or_worst(best);
}

// Per instruction: the coefficients counted in its subtree, whether a constant reaches it, and its
// operator id.
struct Coefficients {
    double count = 0;
    bool has_constant = false;
    int id = math::op::constant;
};

bool sum_like(int id) { return id == math::op::add || id == math::op::subtract; }

}  // namespace

namespace metric_rows {

double implicit_derivative_error(const std::vector<math::Bytecode>& programs, const math::Data_set& data,
                                 const Settings& settings) {
    const int h = history_rows(settings);
    std::vector<math::Row_ref> rows;
    for (std::size_t s = 0; s < data.series.size(); ++s)
        for (int r = h + 1; r <= data.series[s].rows() - 2; ++r) rows.push_back({std::int32_t(s), r});
    return implicit_error(programs, rows, data, settings);
}

double implicit_derivative_error(const std::vector<math::Bytecode>& programs, const math::Row_ref* list,
                                 std::size_t count, const math::Data_set& data, const Settings& settings) {
    const int h = history_rows(settings);
    std::vector<math::Row_ref> rows;
    for (std::size_t i = 0; i < count; ++i)
        if (interior(data, list[i], h)) rows.push_back(list[i]);
    return implicit_error(programs, rows, data, settings);
}

}  // namespace metric_rows

bool implicit_column_qualifies(const math::Data_stats& s) {
    if (s.iqr == 0 || s.sd == 0) return false;
    if (s.median == s.min || s.median == s.max) return false;
    if (s.iqr == s.max - s.min) return false;
    if (!((s.min + s.mean) / 2 <= s.median && s.median <= (s.max + s.mean) / 2)) return false;
    // For example, min 0, max 10, mean 5, median 5 and iqr 5 pass every test above but are all
    // whole, so the column is rejected.
    return !whole(s.min) || !whole(s.max) || !whole(s.iqr) || !whole(s.median);
}

double three_point_slope(double x0, double y0, double x1, double y1, double x2, double y2) {
    // With even spacing x = 0, 1, 2 this reduces to (y2 - y0) / 2: the y0 term is -y0/2, the y1
    // term is 0 and the y2 term is y2/2.
    return y0 * (x1 - x2) / ((x0 - x1) * (x0 - x2)) + y1 * (2 * x1 - x0 - x2) / ((x1 - x0) * (x1 - x2)) +
           y2 * (x1 - x0) / ((x2 - x0) * (x2 - x1));
}

double aicc_coefficients(const math::Bytecode& program) {
    if (program.ops.empty()) return 1.0;  // the constant 0
    // Bottom-up over the instructions, as the expanded tree would count: an
    // argument register that names no earlier instruction is a constant.
    const Coefficients invalid{1.0, true, math::op::constant};
    std::vector<Coefficients> info(program.ops.size());
    for (std::size_t i = 0; i < program.ops.size(); ++i) {
        const math::RegisterOp& ins = program.ops[i];
        const int id = ins.op.id;
        Coefficients c;
        c.id = id;
        c.count = id == math::op::constant ? 1.0 : 0.0;
        c.has_constant = id == math::op::constant;
        for (int k = 0; k < ins.arg_count(); ++k) {
            const std::int32_t r = ins.r[k];
            // Registers may only name earlier instructions; anything else counts as a constant
            // with one coefficient.
            const Coefficients& a = r >= 0 && std::size_t(r) < i ? info[std::size_t(r)] : invalid;
            c.count += a.count;
            // Each term of a sum that is neither a sum nor constant-bearing adds one coefficient.
            // For example, x0 + x1 from two argument-free variable loads counts 2.
            if (sum_like(id) && !sum_like(a.id) && !a.has_constant) c.count += 1;
            // A constant propagates through add, subtract, multiply, negate and a divide's
            // numerator only; a constant in a divisor does not mark the quotient.
            if (((sum_like(id) || id == math::op::multiply || id == math::op::negate) && a.has_constant) ||
                (id == math::op::divide && k == 0 && a.has_constant))
                c.has_constant = true;
        }
        info[i] = c;
    }
    const Coefficients& root = info.back();
    // A non-sum root with no constant gets one more coefficient. For example, x0 * x1 from
    // argument-free loads counts 0 + 1 = 1.
    return root.count + (!sum_like(root.id) && !root.has_constant ? 1.0 : 0.0);
}

double aicc_coefficient_count(const std::vector<math::Bytecode>& programs, const math::Expression& target,
                              const math::Context& context) {
    std::set<std::int32_t> called;
    collect_functions(target, called);
    double k = 0;
    // Out-of-range indices are skipped, and each function is counted once however often the target
    // calls it.
    for (std::int32_t f : called)
        if (f >= 0 && std::size_t(f) < programs.size() && f < context.num_functions)
            k += aicc_coefficients(programs[std::size_t(f)]);
    return k;
}

}  // namespace evo
