#pragma once
/// The missing-value treatments of one data column.

#include "evo/settings/variable_options.hpp"

namespace math {
class Context;
class Data_set;
}  // namespace math

namespace evo {

/// Applies `method` to the non-finite values of input column `column` of
/// `data`. Methods that read statistics (column_mean, column_median,
/// most_similar) use data.x_stats as they stand, so they must be current.
/// Column 0 (the row number) never takes part as another column in
/// most_similar or linear_model. Nothing is recomputed here.
///
/// - ignore_row: removes, in every series, the rows at or after the history
///   depth (context.max_history_offset) where the value is missing, and
///   series left without rows;
/// - interpolate: linear in the row index between the nearest finite values
///   before and after, within the series; stays missing at a series' ends;
/// - most_similar: the value of the closest row of the same series, by the
///   sum over the other columns of ln(|a - b| / iqr + 1) (a column missing in
///   exactly one of the two rows makes the distance infinite);
/// - column_mean / column_median: the column's interquartile mean / median;
/// - set_zero: 0;
/// - previous_row: the last finite value before, within the series;
/// - linear_model: per series, the least-squares prediction from the other
///   columns that are finite wherever this one is (minimum-norm solution
///   through the singular value decomposition of the normal equations); a
///   row where such a column is missing stays missing;
/// - keep_nans and any unknown method: nothing.
///
/// Returns the number of rows removed (ignore_row only). Never throws for
/// bad data.
int treat_missing_values(const math::Context& context, math::Data_set& data, int column, Missing_method method);

/// Whether `method` reads the column statistics.
bool reads_statistics(Missing_method method);

}  // namespace evo
