#pragma once
/// Row and column removal on a math::Data_set. Neither recomputes the
/// statistics; callers do once after all their changes.

#include <vector>

#include "math/data/data_set.hpp"

namespace math {

/// One list per series, one flag per row; a true flag marks the row.
using Row_marks = std::vector<std::vector<bool>>;

/// Row_marks shaped like `d`, every flag false.
Row_marks no_marks(const Data_set& d);

/// Removes every marked row (its time value, weight and every input
/// column), keeping the order of the rest; rows without a flag stay. When
/// `drop_empty_series` is set, series left without rows are removed too and
/// their number is added to `*series_removed` when given. Returns the number
/// of rows removed. One pass per column, whatever the number of marks.
int remove_rows(Data_set& d, const Row_marks& marks, bool drop_empty_series, int* series_removed = nullptr);

/// Removes input column `column` from every series that has it.
void remove_column(Data_set& d, int column);

}  // namespace math
