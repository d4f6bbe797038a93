#pragma once
/// One series of rows (one experiment, one contiguous stretch of time).

#include "kel/aligned_cols_matrix.hpp"
#include "kel/shared_aligned_vector.hpp"

namespace math {

/// Copies of a column share its storage until one of them writes, so the
/// subsets and derived settings of a large table cost little more than the
/// table (see kel::shared_aligned_vector).
using Data_column = kel::shared_aligned_vector<double, 64, 1, 1>;
using Data_columns = kel::aligned_cols_matrix<double, 64, 1, 1, Data_column>;

/// Time values, weights and input columns of one series. The row count is
/// the length of the first input column; `t` and `w` are empty or that long
/// (an empty `w` means every weight is 1.0).
class Data_series {
public:
    Data_column t;
    Data_column w;
    Data_columns x;

    /// Length of the first input column; 0 without input columns.
    int rows() const noexcept { return x.rows(); }
    int columns() const noexcept { return x.columns(); }

    /// Every column is `rows()` long and `t`, `w` are empty or as long.
    bool well_formed() const noexcept;

    /// Archive layout: `t`, `w`, `x`. Instantiated for Boost's text and XML
    /// archives in data_series.cpp.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Appends row `row` of `source` to the end of `destination`, filling
/// missing time values (0.0, or the row index when only the destination has
/// times) and weights (1.0) so both stay as long as the rows. Values of a
/// row outside the source are NaN.
void append_row(Data_series& destination, const Data_series& source, int row);

}  // namespace math
