/*
 * Fills or removes the non-finite values of one input column across every series of a data set,
 * using the chosen Missing_method. treat_missing_values first checks that the column exists at
 * full length in every series, then hands each series to one helper per method. Every helper
 * except ignore_rows rewrites the column in place. ignore_rows instead marks rows and passes them
 * to math::remove_rows. Methods that need statistics read data.x_stats through column_stats, and
 * reads_statistics tells callers which methods those are, so the statistics can be brought up to
 * date first.
 */
#include "evo/settings/missing_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "math/data/data_edit.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"

namespace evo {

namespace {

constexpr double infinity_ = std::numeric_limits<double>::infinity();

// Counts NaN and both infinities as missing.
bool missing(double v) { return !std::isfinite(v); }

// A column with no statistics entry gets a default-constructed Data_stats, and callers use its
// fields as they are.
math::Data_stats column_stats(const math::Data_set& d, int column) {
    return static_cast<std::size_t>(column) < d.x_stats.size() ? d.x_stats[static_cast<std::size_t>(column)]
                                                                : math::Data_stats{};
}

// A negative history depth is clamped to 0. Rows below that depth are never marked, so they stay
// even when their value is missing. The count of removed rows comes from remove_rows.
int ignore_rows(const math::Context& context, math::Data_set& d, int column) {
    const int first = std::max(0, context.max_history_offset);
    math::Row_marks marks = math::no_marks(d);
    for (std::size_t s = 0; s < d.series.size(); ++s) {
        const math::Data_column& c = d.series[s].x[column];
        for (int r = first; r < c.size(); ++r) marks[s][static_cast<std::size_t>(r)] = missing(c[r]);
    }
    return math::remove_rows(d, marks, true);
}

// Each gap between two finite values is filled on the straight line between them. For example, 2,
// NaN, NaN, 8 at rows 0 to 3 gives before=0 and k=3, so row 1 becomes 2+6*1/3=4 and row 2 becomes
// 6. A gap with no finite value on one side is left as it is.
void interpolate(math::Data_column& c) {
    int before = -1;
    for (int k = 0; k < c.size(); ++k) {
        if (missing(c[k])) continue;
        if (before >= 0 && k - before > 1) {
            const double from = c[before], to = c[k];
            for (int g = before + 1; g < k; ++g) c[g] = from + (to - from) * (g - before) / double(k - before);
        }
        before = k;
    }
}

// Missing values before the first finite value stay missing, because seen is still false when they
// are reached.
void previous_row(math::Data_column& c) {
    bool seen = false;
    double last = 0;
    for (int k = 0; k < c.size(); ++k) {
        if (!missing(c[k])) {
            seen = true;
            last = c[k];
        } else if (seen) {
            c[k] = last;
        }
    }
}

// If value is itself not finite, the cells stay missing in effect.
void fill(math::Data_column& c, double value) {
    for (int k = 0; k < c.size(); ++k)
        if (missing(c[k])) c[k] = value;
}

/// The other columns of a series that describe a row: all but the row number
/// and the treated column.
std::vector<int> other_columns(const math::Data_series& s, int column) {
    std::vector<int> out;
    // The search starts at 1 so that column 0 is skipped. Columns shorter than the series are left
    // out, because every row is indexed into them.
    for (int j = 1; j < s.columns(); ++j)
        if (j != column && s.x[j].size() == s.rows()) out.push_back(j);
    return out;
}

// Ties keep the earliest candidate, since only a strictly smaller distance wins. For example, a=5,
// b=3 and iqr=2 contribute ln(2/2+1), about 0.69. If every candidate is infinitely far, winner
// stays -1 and the value stays missing.
void most_similar(const math::Data_set& d, math::Data_series& s, int column) {
    const std::vector<int> others = other_columns(s, column);
    std::vector<double> iqr;
    for (int j : others) {
        const double v = column_stats(d, j).iqr;
        // A column without spread would make every difference infinitely
        // far; its differences count on the unit scale instead.
        iqr.push_back(v > 0 && std::isfinite(v) ? v : 1.0);
    }
    math::Data_column& c = s.x[column];
    std::vector<int> candidates;
    for (int r = 0; r < c.size(); ++r)
        if (!missing(c[r])) candidates.push_back(r);
    std::vector<double> filled(static_cast<std::size_t>(c.size()));
    for (int r = 0; r < c.size(); ++r) filled[static_cast<std::size_t>(r)] = c[r];
    for (int r = 0; r < c.size(); ++r) {
        if (!missing(c[r])) continue;
        double best = infinity_;
        int winner = -1;
        for (int q : candidates) {
            double distance = 0;
            // The loop stops once distance reaches best, because that candidate can no longer win.
            for (std::size_t k = 0; k < others.size() && distance < best; ++k) {
                const double a = s.x[others[k]][r], b = s.x[others[k]][q];
                const bool ma = missing(a), mb = missing(b);
                // A column missing in both rows adds nothing to the distance.
                if (ma && mb) continue;
                if (ma != mb) {
                    distance = infinity_;
                    break;
                }
                if (a != b) distance += std::log(std::fabs(a - b) / iqr[k] + 1.0);
            }
            if (distance < best) {
                best = distance;
                winner = q;
            }
        }
        if (winner >= 0) filled[static_cast<std::size_t>(r)] = c[winner];
    }
    // Filled values never serve as candidates: the source rows are those
    // that had a value to begin with.
    for (int r = 0; r < c.size(); ++r) c[r] = filled[static_cast<std::size_t>(r)];
}

// Fits intercept plus usable columns by least squares on the rows where the column is known, then
// predicts the missing rows. With no usable column, p is 1 and the fit is the mean. For example,
// known values 2, 4 and 6 give ata=3 and aty=12, so x=4.
void linear_model(math::Data_series& s, int column) {
    math::Data_column& c = s.x[column];
    const int rows = c.size();
    std::vector<int> known;
    for (int r = 0; r < rows; ++r)
        if (!missing(c[r])) known.push_back(r);
    // Nothing is fitted when no value is known or when none is missing.
    if (known.empty() || static_cast<int>(known.size()) == rows) return;
    std::vector<int> model;
    for (int j : other_columns(s, column)) {
        bool usable = true;
        for (int r : known) usable = usable && !missing(s.x[j][r]);
        if (usable) model.push_back(j);
    }
    const int p = static_cast<int>(model.size()) + 1;
    Eigen::MatrixXd ata = Eigen::MatrixXd::Zero(p, p);
    Eigen::VectorXd aty = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd a(p);
    for (int r : known) {
        a(0) = 1.0;
        for (int k = 1; k < p; ++k) a(k) = s.x[model[static_cast<std::size_t>(k - 1)]][r];
        // rankUpdate adds a*aᵀ only into the lower triangle. The assignment after the loop mirrors
        // it into a full symmetric matrix before the SVD reads it.
        ata.selfadjointView<Eigen::Lower>().rankUpdate(a);
        aty += a * c[r];
    }
    ata = ata.selfadjointView<Eigen::Lower>();
    // Huge values overflow the products; the decomposition then gives up
    // without a rank and its solve would read past its singular values. A
    // system that cannot be solved leaves the values missing.
    if (!ata.allFinite() || !aty.allFinite()) return;
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(ata, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return;
    const Eigen::VectorXd x = svd.solve(aty);
    if (!x.allFinite()) return;
    for (int r = 0; r < rows; ++r) {
        if (!missing(c[r])) continue;
        double v = x(0);
        for (int k = 1; k < p; ++k) v += x(k) * s.x[model[static_cast<std::size_t>(k - 1)]][r];
        // A non-finite prediction, for example from a model column missing in this row, leaves the
        // value missing.
        if (std::isfinite(v)) c[r] = v;
    }
}

}  // namespace

// True only for the three methods that read x_stats.
bool reads_statistics(Missing_method method) {
    return method == Missing_method::column_mean || method == Missing_method::column_median ||
           method == Missing_method::most_similar;
}

int treat_missing_values(const math::Context& context, math::Data_set& data, int column, Missing_method method) {
    // A negative column, or a column that any series lacks or holds at a different length than its
    // rows, leaves the data untouched and reports 0.
    if (column < 0) return 0;
    for (const auto& s : data.series)
        if (column >= s.columns() || s.x[column].size() != s.rows()) return 0;
    switch (method) {
    case Missing_method::ignore_row: return ignore_rows(context, data, column);
    case Missing_method::interpolate:
        for (auto& s : data.series) interpolate(s.x[column]);
        return 0;
    case Missing_method::most_similar:
        for (auto& s : data.series) most_similar(data, s, column);
        return 0;
    case Missing_method::column_mean: {
        // The statistic is read once, so every series gets the same fill value.
        const double v = column_stats(data, column).iqm;
        for (auto& s : data.series) fill(s.x[column], v);
        return 0;
    }
    case Missing_method::column_median: {
        const double v = column_stats(data, column).median;
        for (auto& s : data.series) fill(s.x[column], v);
        return 0;
    }
    case Missing_method::set_zero:
        for (auto& s : data.series) fill(s.x[column], 0.0);
        return 0;
    case Missing_method::previous_row:
        for (auto& s : data.series) previous_row(s.x[column]);
        return 0;
    case Missing_method::linear_model:
        for (auto& s : data.series) linear_model(s, column);
        return 0;
    default: return 0;
    }
}

}  // namespace evo
