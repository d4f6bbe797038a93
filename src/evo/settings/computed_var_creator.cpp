/*
 * Turns sub-expressions of a target into data columns, and offers a finite-difference derivative
 * estimator. As an expression mutator, visit counts the depth of entered nodes and refuses to
 * enter the arguments of contains and contains_op. leave rewrites each node it leaves and, once
 * the depth is back to zero, recomputes the data statistics if a column was added. rewrite reuses
 * a variable already named like the node's printed text, or else builds new columns. A D node gets
 * them from the derivative estimator and other nodes from row-by-row evaluation; the columns are
 * appended to both data sets and the name is registered in the context.
 */
#include "evo/settings/computed_var_creator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "evo/settings/expression_rows.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression_visitor.hpp"
#include "math/expr/printer.hpp"

namespace evo {

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

using Columns = std::vector<std::vector<double>>;

/// One derivative of v over the sorted, distinct abscissas t: at each point,
/// the slope of the parabola through it and its neighbours (the two nearest
/// inner points at the ends).
std::vector<double> differentiate(const std::vector<double>& t, const std::vector<double>& v) {
    const std::size_t m = t.size();
    std::vector<double> d(m, nan_);
    // Fewer than two points leave every entry NaN; two points give both entries the one slope.
    if (m < 2) return d;
    if (m == 2) {
        d[0] = d[1] = (v[1] - v[0]) / (t[1] - t[0]);
        return d;
    }
    for (std::size_t i = 0; i < m; ++i) {
        // c centres a three-point stencil on i, shifted inward at the ends. For v = t² on t = {0,
        // 1, 2}, x = 2 uses weights 1/2, -2 and 3/2, giving 0*0.5 + 1*(-2) + 4*1.5 = 4, the exact
        // slope.
        const std::size_t c = std::clamp<std::size_t>(i, 1, m - 2);
        const double t0 = t[c - 1], t1 = t[c], t2 = t[c + 1];
        const double x = t[i];
        const double l0 = ((x - t1) + (x - t2)) / ((t0 - t1) * (t0 - t2));
        const double l1 = ((x - t0) + (x - t2)) / ((t1 - t0) * (t1 - t2));
        const double l2 = ((x - t0) + (x - t1)) / ((t2 - t0) * (t2 - t1));
        d[i] = v[c - 1] * l0 + v[c] * l1 + v[c + 1] * l2;
    }
    return d;
}

/// v at x, linear between neighbouring abscissas; NaN outside them.
double value_at(const std::vector<double>& t, const std::vector<double>& v, double x) {
    if (t.size() < 2 || !std::isfinite(x) || x < t.front() || x > t.back()) return nan_;
    // An exact hit returns its value; otherwise x lies strictly above t.front(), so j is at least
    // 1. With t = {0, 2}, v = {1, 5} and x = 0.5, u = 0.25 and the result is 2.
    const std::size_t j = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), x) - t.begin());
    if (t[j] == x) return v[j];
    const double u = (x - t[j - 1]) / (t[j] - t[j - 1]);
    return v[j - 1] + (v[j] - v[j - 1]) * u;
}

/// The third argument's order, clamped; a constant counts by its whole
/// part, like an integer field holding it (2.6 gives 2).
int derivative_order(const math::Expression& node) {
    if (node.args.size() < 3) return 1;
    const math::Op& o = node.args[2].op;
    double n = 1;
    if (o.id == math::op::integer) n = o.integer;
    else if (o.id == math::op::constant && std::isfinite(o.real)) n = std::trunc(o.real);
    // A missing third argument means order 1; an integer -3 gives 1, and 12 gives 10.
    return static_cast<int>(std::clamp(n, 1.0, static_cast<double>(max_derivative_order)));
}

/// Brings an estimate to one column per series and one value per row, so a
/// misshapen answer can never leave a ragged data set.
void fit_shape(Columns& columns, const math::Data_set& d) {
    // Missing series or rows are padded with NaN, and extra ones are dropped.
    columns.resize(d.series.size());
    for (std::size_t s = 0; s < d.series.size(); ++s)
        columns[s].resize(static_cast<std::size_t>(d.series[s].rows()), nan_);
}

// Appends one column per series; the columns must already match the series' row counts, as
// fit_shape or value_columns make them.
void append_columns(math::Data_set& d, const Columns& columns) {
    for (std::size_t s = 0; s < d.series.size(); ++s) {
        math::Data_series& series = d.series[s];
        const int rows = series.rows();
        math::Data_column column(rows);
        for (int r = 0; r < rows; ++r) column[r] = columns[s][static_cast<std::size_t>(r)];
        series.x.cols.push_back(std::move(column));
    }
}

}  // namespace

Columns finite_difference_derivative(const math::Data_set& data, const math::Expression& e,
                                     const math::Expression& t, int order, const math::Context& context) {
    Columns out(data.series.size());
    for (std::size_t s = 0; s < data.series.size(); ++s) {
        const int series = static_cast<int>(s);
        const int rows = data.series[s].rows();
        // along keeps every row's abscissa, finite or not, so each row gets a result even when its
        // point was left out of the fit.
        std::vector<double> along(static_cast<std::size_t>(rows));
        std::vector<std::pair<double, double>> points;
        for (int r = 0; r < rows; ++r) {
            const double x = math::evaluate_tree(t, data, series, r, context);
            const double y = math::evaluate_tree(e, data, series, r, context);
            along[static_cast<std::size_t>(r)] = x;
            if (std::isfinite(x) && std::isfinite(y)) points.emplace_back(x, y);
        }
        std::sort(points.begin(), points.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // Repeated abscissas would divide by zero; their mean stands for them.
        std::vector<double> ts, vs;
        for (std::size_t i = 0; i < points.size();) {
            std::size_t j = i;
            double sum = 0;
            while (j < points.size() && points[j].first == points[i].first) sum += points[j++].second;
            ts.push_back(points[i].first);
            vs.push_back(sum / static_cast<double>(j - i));
            i = j;
        }
        // Each pass differentiates the previous result on the same abscissas; with fewer than two
        // of them, every pass yields NaN.
        for (int k = 0; k < order; ++k) vs = differentiate(ts, vs);
        out[s].resize(static_cast<std::size_t>(rows));
        for (std::size_t r = 0; r < along.size(); ++r) out[s][r] = value_at(ts, vs, along[r]);
    }
    return out;
}

Computed_var_creator::Computed_var_creator(math::Context& context, math::Data_set& data,
                                           math::Data_set& working_data, bool forbid_plain_columns,
                                           Derivative_estimator estimator)
    : context_(context),
      data_(data),
      working_data_(working_data),
      forbid_plain_columns_(forbid_plain_columns),
      estimator_(estimator ? std::move(estimator) : Derivative_estimator(spline_derivative)) {}

bool Computed_var_creator::visit(const math::Expression& node) {
    // Their arguments are patterns to look for, not values of the data.
    const bool enter = node.op.id != math::op::contains && node.op.id != math::op::contains_op;
    // Depth counts only entered nodes, so leave can tell when the root is finished.
    if (enter) ++depth_;
    return enter;
}

void Computed_var_creator::leave(math::Expression& node) {
    if (depth_ > 0) --depth_;
    rewrite(node);
    if (depth_ == 0) refresh_stats();
}

void Computed_var_creator::refresh_stats() {
    // Recomputes only after a column was added; a distinct working set is recomputed too.
    if (!stats_stale_) return;
    data_.compute_stats();
    if (&working_data_ != &data_) working_data_.compute_stats();
    stats_stale_ = false;
}

void Computed_var_creator::rewrite(math::Expression& node) {
    const math::op::OP_ID id = node.op.id;
    // Numbers, variables and equation_equal nodes are never replaced.
    if (id == math::op::constant || id == math::op::integer || id == math::op::variable ||
        id == math::op::equation_equal)
        return;
    // Only sub-expressions free of unknown-function calls become columns; this node keeps its
    // form.
    if (node.contains_f()) return;
    const std::string plain = math::print_plain(node, context_, "%.10g");
    const std::string name = "(" + plain + ")";
    // Either the bare text or its parenthesised form matches an existing variable, so a repeated
    // sub-expression reuses one column.
    if (const int i = find_variable(plain, name); i >= 0) {
        node = math::make_variable(i);
        changed_ = true;
        return;
    }
    const bool derivative = id == math::op::D;
    // With plain columns forbidden, only D nodes become new columns; other nodes stay.
    if (!derivative && forbid_plain_columns_) return;
    // A data set whose columns disagree with the context cannot take a consistent new column, so
    // the name is recorded and the node is kept.
    if (!fits_context(data_) || !fits_context(working_data_)) {
        unreplaced_.push_back(name);
        return;
    }
    const auto columns = [&](const math::Data_set& d) {
        return derivative ? derivative_columns(node, d) : value_columns(node, d);
    };
    Columns data_columns = columns(data_);
    // When both references are one object, the columns are appended once.
    Columns working_columns = &working_data_ == &data_ ? Columns{} : columns(working_data_);
    const int index = add_variable(name, std::move(data_columns), std::move(working_columns));
    node = math::make_variable(index);
    changed_ = true;
}

int Computed_var_creator::find_variable(const std::string& plain, const std::string& name) const {
    const auto& names = context_.variable_names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == plain || names[i] == name) return static_cast<int>(i);
    return -1;
}

bool Computed_var_creator::fits_context(const math::Data_set& d) const {
    if (d.series.empty()) return true;
    return d.well_formed() && static_cast<std::size_t>(d.columns()) == context_.variable_names.size();
}

Columns Computed_var_creator::derivative_columns(const math::Expression& node, const math::Data_set& d) {
    // The estimator may read whole-data statistics, so stale ones are refreshed first.
    refresh_stats();
    // Missing arguments default to a NaN expression and to variable 0 as the abscissa.
    const math::Expression e = node.args.empty() ? math::make_constant(nan_) : node.args[0];
    const math::Expression t = node.args.size() < 2 ? math::make_variable(0) : node.args[1];
    Columns out = estimator_(d, e, t, derivative_order(node), context_);
    fit_shape(out, d);
    return out;
}

Columns Computed_var_creator::value_columns(const math::Expression& node, const math::Data_set& d) {
    if (reads_whole_data(node)) refresh_stats();
    Columns out(d.series.size());
    for (std::size_t s = 0; s < d.series.size(); ++s) {
        const int rows = d.series[s].rows();
        out[s].resize(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r)
            out[s][static_cast<std::size_t>(r)] = math::evaluate_tree(node, d, static_cast<int>(s), r, context_);
    }
    return out;
}

int Computed_var_creator::add_variable(const std::string& name, Columns data_columns, Columns working_columns) {
    const int index = static_cast<int>(context_.variable_names.size());
    append_columns(data_, data_columns);
    if (&working_data_ != &data_) append_columns(working_data_, working_columns);
    // The statistics are recomputed later, once, instead of after each added column.
    stats_stale_ = true;

    context_.variable_names.push_back(name);
    auto& raw = context_.allowed_raw_vars;
    // When allowed_raw_vars tracks the names one to one, the new index is appended; otherwise the
    // list becomes 0 .. count - 1.
    if (raw.size() == static_cast<std::size_t>(index)) {
        raw.push_back(index);
    } else {
        // The context's own repair for a list that lost step with the names.
        raw.resize(context_.variable_names.size());
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::int32_t>(i);
    }
    context_.num_inputs = std::max(context_.num_inputs, index + 1);
    // The column is a raw variable of the data the search receives; an
    // explicit count must reach it, in the function contexts too.
    if (context_.num_raw_variables != 0 && context_.num_raw_variables <= index)
        context_.set_history(context_.max_history_offset, index + 1);
    return index;
}

}  // namespace evo
