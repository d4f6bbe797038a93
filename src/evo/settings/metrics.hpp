#pragma once
/// The fitness metrics: one number, to be minimised, that says how well a
/// candidate's programs make the two sides of the target relationship agree
/// on data rows. Two modes:
/// - over a whole data set, in double precision: in each series the rows
///   from h = max(context.max_history_offset, 0) to the end (the first h rows
///   are only history for operators that look back);
/// - over a list of rows (a fitness predictor's records, four rows each), in
///   single precision: the sides are evaluated as the quad evaluators would,
///   and the metric's own arithmetic runs in double on those values.
///
/// Both modes evaluate the sides through the calling thread's block
/// evaluator (math::thread_block_evaluator), whose target is set from the
/// settings when it differs. Per row: L = the target's left side, R = its
/// right side (0 for a target that is not an equation), e = L - R, w = the
/// row's weight (1 when the series has none).
///
/// Accumulation. Sums of weighted terms and of weights are compensated
/// (Kahan) sums kept per lane and added, lane 0 first, at the end: in a
/// series' evaluated rows, row k goes to lane k % 2 (whole data); in a row
/// list, row k goes to lane k % 4 (one lane per row of a record). A lane
/// whose weight sum is 0 contributes nothing. A weighted mean divides by the
/// weight sum, or by 1 when that is 0. Running means, variances and
/// covariances, the median estimator and the per-row state of metrics 11 to
/// 13 see the rows one stream, in evaluation order; zero-weight rows leave
/// the running statistics alone.
///
/// Non-finite values: a non-finite e adds +infinity to absolute and squared
/// terms; a non-finite result becomes +infinity, and so does a negative one
/// for metrics 0, 1, 3, 4, 5 and 11. No rows to evaluate (no series, series
/// no longer than the history, an empty list) give +infinity: nothing was
/// measured. An id outside 0..16 gives NaN. Nothing here throws except
/// std::bad_alloc.
///
/// Where a metric's rule leaves a case open or would break:
/// - 6 (and the median of 10): before the fifth sample the P-squared
///   markers are not yet formed; the exact weighted median is used instead;
/// - 10 in list mode: the listed rows with a row on either side in their
///   series, from h + 1 on; F, its median and the slopes in double precision;
/// - 11: an event still open after the last row closes at row n (one past
///   the last, where a falling signal would have its edge); nothing more is
///   added when no event is open;
/// - 14, 15: an observed column without a positive finite sd scales by 1;
/// - 16: a NaN score cannot be ranked: the result is +infinity; the area
///   starts from a true-negative rate of 0.
///
/// Every call adds the rows it evaluated to settings.evaluations: the
/// evaluated rows of every series, or the length of the row list.
///
/// Threads: any number at once on shared data, settings and programs (which
/// are only read, live flags included); each uses its own evaluator and
/// scratch memory.
///
/// Malformed input is harmless: programs with bad registers evaluate to NaN,
/// rows and series outside the data read NaN (weight 1).

#include <cstddef>
#include <memory>
#include <vector>

namespace math {
class Bytecode;
class Context;
class Data_set;
class Expression;
struct Data_stats;
struct Row_ref;
}  // namespace math

namespace evo {

class Settings;

namespace metric {

/// The metric identifiers (the settings' fitness_metric).
enum Id : int {
    mean_absolute_error = 0,
    mean_squared_error = 1,
    normalized_squared_error = 2,
    correlation_error = 3,
    maximum_error = 4,
    mean_log_squared_error = 5,
    median_absolute_error = 6,
    interquartile_absolute_error = 7,
    mean_signed_error = 8,
    correlation_and_error = 9,
    implicit_derivative_error = 10,
    event_timing_error = 11,
    excursion_error = 12,
    upward_excursion_error = 13,
    aicc_squared_error = 14,
    aicc_absolute_error = 15,
    roc_auc_error = 16,
};

/// Number of identifiers: valid ids are 0 .. count - 1.
constexpr int count = 17;

}  // namespace metric

/// The metric over the whole data set (double precision): `programs[i]` is
/// the body of the target's function i. The data is usually one of the
/// settings' subsets (training_data, validation_data).
double evaluate_metric(int metric, const std::vector<math::Bytecode>& programs, const math::Data_set& data,
                       const Settings& settings);

/// The metric over `count` listed rows of `data` (single precision), four
/// rows per predictor record, in record order. Rows are evaluated as named,
/// history rows included.
double evaluate_metric(int metric, const std::vector<math::Bytecode>& programs, const math::Row_ref* rows,
                       std::size_t count, const math::Data_set& data, const Settings& settings);
double evaluate_metric(int metric, const std::vector<math::Bytecode>& programs,
                       const std::vector<math::Row_ref>& rows, const math::Data_set& data,
                       const Settings& settings);

// ---- Pieces of single metrics, for callers and tests -------------------------

/// Coefficients of one program for the corrected Akaike criterion, counted
/// on the tree the program stands for (math::Bytecode::to_expression; a
/// register used twice counts twice, an invalid register is a constant):
/// coefficients(root), plus 1 when the root is neither add nor subtract and
/// contains no constant. An empty program is the constant 0 (1 coefficient).
double aicc_coefficients(const math::Bytecode& program);

/// The sum of aicc_coefficients over the functions the target calls: every
/// function index of an f_ node anywhere in the target (arguments included)
/// that is below both programs.size() and context.num_functions, each once.
double aicc_coefficient_count(const std::vector<math::Bytecode>& programs, const math::Expression& target,
                              const math::Context& context);

/// Whether a column's statistics let metric 10 use it: iqr and sd non-zero,
/// median unlike min and max, iqr unlike max - min, (min + mean) / 2 <=
/// median <= (max + mean) / 2, and some of min, max, iqr, median not whole.
bool implicit_column_qualifies(const math::Data_stats& stats);

/// The derivative of a smooth curve through (x0, y0), (x1, y1), (x2, y2) at
/// x1: the three-point formula for unevenly spaced abscissas. Non-finite
/// when two abscissas coincide.
double three_point_slope(double x0, double y0, double x1, double y1, double x2, double y2);

/// Weighted median estimate by the P-squared algorithm (Jain and
/// Chlamtac's five markers, marker increments weighted by the samples'
/// weights), as the metrics use it. Until five samples have been seen the
/// estimator has no markers to speak of, so the result is then the exact
/// weighted median of the samples (the smallest value whose samples at or
/// below it weigh at least half the total); NaN without samples.
class Weighted_median {
public:
    Weighted_median();
    ~Weighted_median();
    Weighted_median(const Weighted_median&) = delete;
    Weighted_median& operator=(const Weighted_median&) = delete;

    void add(double value, double weight);
    double estimate() const;
    std::size_t count() const { return count_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t count_ = 0;
    double first_values_[5] = {0, 0, 0, 0, 0};
    double first_weights_[5] = {0, 0, 0, 0, 0};
};

}  // namespace evo
