/*
 * Rebuilds working_data from data in a fixed order: outlier removal, filters and missing-value
 * treatment (all three skipped with skip_cleaning), per-row weights, normalisation, smoothing, and
 * last split_data. A local wrapper, Working, notes when a step has changed the rows or cells. The
 * data set's statistics are then recomputed only before a step whose expressions read whole-data
 * statistics, and once at the end. Small helpers read a column's statistics safely, find
 * non-finite cells and evaluate an offset or scale formula on the first row that exists. The
 * returned Preparation counts what each step removed or treated.
 */
#include <cmath>
#include <cstddef>
#include <set>
#include <vector>

#include "evo/settings/expression_rows.hpp"
#include "evo/settings/missing_values.hpp"
#include "evo/settings/settings.hpp"
#include "math/data/data_edit.hpp"
#include "math/data/spline_set.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"

namespace evo {

namespace {

/// The working data with a note of whether its statistics (and hash) still
/// describe it. Statistics are recomputed only before something reads them
/// and once at the end, not after every step.
class Working {
public:
    // Holds a reference, so the data set must outlive the wrapper; it starts as not stale because
    // prepare copies working_data right after computing data's statistics.
    explicit Working(math::Data_set& d) : d_(d) {}

    math::Data_set& data() { return d_; }
    void changed() { stale_ = true; }
    void refresh() {
        if (!stale_) return;
        d_.compute_stats();
        stale_ = false;
    }
    /// Refreshes when evaluating `e` reads whole-data statistics.
    void refresh_for(const math::Expression& e) {
        if (reads_whole_data(e)) refresh();
    }

private:
    math::Data_set& d_;
    bool stale_ = false;
};

// A column past x_stats, or a negative one that wraps to a huge size_t, reads a shared default
// object instead of indexing out of range.
const math::Data_stats& stats_of(const math::Data_set& d, int column) {
    static const math::Data_stats none;
    return static_cast<std::size_t>(column) < d.x_stats.size() ? d.x_stats[static_cast<std::size_t>(column)] : none;
}

// Series with fewer columns are skipped; prepare uses this to leave untouched, and unmarked,
// columns that have no NaN or infinite cell.
bool has_missing(const math::Data_set& d, int column) {
    for (const auto& s : d.series) {
        if (column >= s.columns()) continue;
        const math::Data_column& c = s.x[column];
        for (int r = 0; r < c.size(); ++r)
            if (!std::isfinite(c[r])) return true;
    }
    return false;
}

/// The scale divides the column only when it is a finite, non-zero number:
/// dividing by zero would turn the whole column into infinities.
bool scale_applies(double s) { return std::isfinite(s) && s != 0; }

/// The formula's value on the first row of the data: row 0 of the first
/// series that has rows (removals can leave the first one empty); NaN
/// without rows.
double first_row_value(const math::Expression& e, const math::Data_set& d, const math::Context& context) {
    for (std::size_t s = 0; s < d.series.size(); ++s)
        if (d.series[s].rows() > 0) return math::evaluate_tree(e, d, static_cast<int>(s), 0, context);
    return NAN;
}

}  // namespace

Preparation Settings::prepare(bool skip_cleaning, bool normalize) {
    Preparation report;
    // The copy below inherits these statistics, and the outlier step judges every column on them.
    data.compute_stats();
    working_data = data;
    report.received_rows = data.rows();
    Working work(working_data);
    const int columns = working_data.columns();
    static const Variable_options default_options;
    // Columns beyond variable_options read default options, as the class promises for missing
    // entries.
    const auto options = [&](int i) -> const Variable_options& {
        return static_cast<std::size_t>(i) < variable_options.size() ? variable_options[static_cast<std::size_t>(i)]
                                                                      : default_options;
    };

    if (!skip_cleaning) {
        // Outliers, judged on the statistics from before any removal.
        math::Row_marks marks = math::no_marks(working_data);
        for (int i = 0; i < columns; ++i) {
            const Variable_options& o = options(i);
            // The !(x > 0) form also rejects a NaN factor.
            if (!o.outliers || !std::isfinite(o.outliers_factor) || !(o.outliers_factor > 0)) continue;
            const math::Data_stats& st = stats_of(working_data, i);
            // Example: iqr 2 and factor 1.5 give limit 3, so with iqm 10 a cell of 13.5 marks its
            // row and 13 does not; a zero or NaN iqr gives no positive limit and the column is
            // skipped.
            const double limit = st.iqr * o.outliers_factor;
            if (!(limit > 0)) continue;
            for (std::size_t s = 0; s < working_data.series.size(); ++s) {
                if (i >= working_data.series[s].columns()) continue;
                const math::Data_column& c = working_data.series[s].x[i];
                for (int r = 0; r < c.size(); ++r)
                    if (std::fabs(c[r] - st.iqm) > limit) marks[s][static_cast<std::size_t>(r)] = true;
            }
        }
        // All marks go in one removal, so no column is judged on statistics already thinned by
        // another; the refresh then gives the filters statistics of the remaining rows.
        report.outlier_rows = math::remove_rows(working_data, marks, false);
        if (report.outlier_rows > 0) work.changed();
        work.refresh();

        // Filters: every filter is evaluated on the same rows, then the
        // marked rows go together.
        marks = math::no_marks(working_data);
        bool any_filter = false;
        for (int i = 0; i < columns; ++i) {
            const Variable_options& o = options(i);
            if (!o.filter) continue;
            const math::Expression e = math::parse_expression(o.filter_expression, context);
            // A constant filter removes nothing and does not count as a filter.
            if (is_constant_expression(e)) continue;
            any_filter = true;
            work.refresh_for(e);
            const auto values = row_values(e, working_data, context);
            for (std::size_t s = 0; s < values.size(); ++s)
                for (std::size_t r = 0; r < values[s].size(); ++r)
                    if (!(values[s][r] > 0 && std::isfinite(values[s][r]))) marks[s][r] = true;
        }
        if (any_filter) {
            // Stats are marked stale only when a row or a whole series actually went.
            report.filtered_rows = math::remove_rows(working_data, marks, true, &report.filtered_series);
            if (report.filtered_rows > 0 || report.filtered_series > 0) work.changed();
        }

        // Missing values: the chosen method, or the interquartile mean for a
        // column the target needs.
        const std::set<int> needed = target.variables_used(context);
        for (int l = 0; l < columns; ++l) {
            const Variable_options& o = options(l);
            Missing_method method = o.missing_method;
            if (!o.missing) {
                if (!needed.count(l)) continue;
                method = Missing_method::column_mean;
            }
            if (!has_missing(working_data, l)) continue;
            // Statistics are refreshed only for methods that read them, after any removals above.
            if (reads_statistics(method)) work.refresh();
            report.missing_value_rows += treat_missing_values(context, working_data, l, method);
            // Marked stale after each treated column, so a later statistics-reading method sees
            // the values filled in here.
            work.changed();
        }
    }

    if (has_weight_expression()) {
        math::Expression e = math::parse_expression(weight_expression(), context);
        // A constant weight formula gives every row weight 1.
        if (is_constant_expression(e)) e = math::make_constant(1.0);
        work.refresh_for(e);
        const auto values = row_values(e, working_data, context);
        for (std::size_t s = 0; s < working_data.series.size(); ++s) {
            math::Data_series& series = working_data.series[s];
            // Series that carry no weights first get 1.0 on every row.
            if (series.w.empty()) series.w.resize(series.rows(), 1.0);
            for (int r = 0; r < series.w.size() && static_cast<std::size_t>(r) < values[s].size(); ++r) {
                const double v = values[s][static_cast<std::size_t>(r)];
                // Mapping: NaN or infinity becomes 1, a positive value is kept, zero or negative
                // becomes 0; so 0.3 stays 0.3 and -2 becomes 0.
                series.w[r] = !std::isfinite(v) ? 1.0 : v > 0 ? v : 0.0;
            }
        }
        work.changed();
    }

    bool any_normalized = false;
    for (const auto& o : variable_options) any_normalized = any_normalized || o.normalized;
    if (normalize && any_normalized) {
        work.refresh();
        // Every option is reset, so columns not normalised in this run read offset 0 and scale 1.
        for (auto& o : variable_options) {
            o.normalized_offset_effective = 0;
            o.normalized_scale_effective = 1;
        }
        // Every offset and scale is read before any column changes, so
        // mean(x) in one column's options is that of the data as they were.
        struct Step {
            int column;
            double offset, scale;
        };
        std::vector<Step> steps;
        for (int i = 0; i < columns && static_cast<std::size_t>(i) < variable_options.size(); ++i) {
            const Variable_options& o = variable_options[static_cast<std::size_t>(i)];
            if (!o.normalized) continue;
            // Offset and scale are formulas, each evaluated on the first row that exists, before
            // any column is shifted.
            steps.push_back({i, first_row_value(math::parse_expression(o.normalized_offset, context), working_data, context),
                             first_row_value(math::parse_expression(o.normalized_scale, context), working_data, context)});
        }
        for (const Step& step : steps) {
            // What was found is recorded even when none of it applies: a
            // non-finite value is what tells the denormaliser that nothing
            // was shifted or divided (0 and 1 would read as applied).
            Variable_options& o = variable_options[static_cast<std::size_t>(step.column)];
            o.normalized_offset_effective = step.offset;
            o.normalized_scale_effective = step.scale;
            // Neither value usable: the column is left as it is, though the non-finite values stay
            // recorded above.
            if (!std::isfinite(step.offset) && !std::isfinite(step.scale)) continue;
            // Example: offset 5 and scale 2 turn 9 into (9 - 5) / 2 = 2; with scale 0 only the
            // shift applies and 9 becomes 4.
            const bool shift = std::isfinite(step.offset), divide = scale_applies(step.scale);
            for (auto& series : working_data.series) {
                if (step.column >= series.columns()) continue;
                math::Data_column& c = series.x[step.column];
                for (int r = 0; r < c.size(); ++r) {
                    // Subtracting before dividing gives (v - offset) / scale, the form
                    // denormalize_target undoes.
                    if (shift) c[r] -= step.offset;
                    if (divide) c[r] /= step.scale;
                }
            }
            work.changed();
        }
    }

    if (!skip_cleaning) {
        for (int j = 0; j < columns; ++j) {
            const Variable_options& o = options(j);
            if (!o.smooth) continue;
            const math::Expression along = math::parse_expression(o.smooth_along, context);
            math::Expression weight = math::parse_expression(o.smooth_weight, context);
            // A constant smoothing weight becomes 1 for every point.
            if (is_constant_expression(weight)) weight = math::make_constant(1.0);
            work.refresh_for(along);
            work.refresh_for(weight);
            const auto t = row_values(along, working_data, context);
            const auto w = row_values(weight, working_data, context);
            std::vector<std::vector<math::Spline_point>> points(working_data.series.size());
            for (std::size_t s = 0; s < working_data.series.size(); ++s) {
                if (j >= working_data.series[s].columns()) continue;
                const math::Data_column& c = working_data.series[s].x[j];
                for (std::size_t r = 0; r < t[s].size() && static_cast<int>(r) < c.size(); ++r) {
                    const double y = c[static_cast<int>(r)];
                    // Only rows whose axis value, cell and weight are all finite feed the fit, but
                    // the loop below overwrites every cell that has an axis entry.
                    if (std::isfinite(t[s][r]) && std::isfinite(y) && std::isfinite(w[s][r]))
                        points[s].push_back({t[s][r], y, w[s][r]});
                }
            }
            // One fit covers the points of all series; series_value below reads the curve of each
            // series separately.
            const math::Spline_set spline = math::Spline_set::fit(points, 3, o.smooth_amount);
            for (std::size_t s = 0; s < working_data.series.size(); ++s) {
                if (j >= working_data.series[s].columns()) continue;
                math::Data_column& c = working_data.series[s].x[j];
                for (std::size_t r = 0; r < t[s].size() && static_cast<int>(r) < c.size(); ++r)
                    c[static_cast<int>(r)] = spline.series_value(static_cast<int>(s), t[s][r]);
            }
            work.changed();
        }
    }

    // A final refresh ensures the statistics split_data and the search see describe the finished
    // working_data.
    work.refresh();
    // A target or function context with history operators makes every row stay in both subsets.
    split_data(uses_history_operators());
    report.rows = working_data.rows();
    return report;
}

}  // namespace evo
