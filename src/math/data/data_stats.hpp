#pragma once
/// Summary statistics of one column.

namespace math {

/// min, max, mean, median, sd, iqm, iqr of the finite values of a column.
/// The default record (sd and iqr 1.0) stands for a column with no finite
/// value, so dividing by sd or iqr stays harmless.
struct Data_stats {
    double min = 0;
    double max = 0;
    double mean = 0;
    double median = 0;
    double sd = 1.0;
    double iqm = 0;
    double iqr = 1.0;

    /// Archive layout: the seven values in the order above. Instantiated
    /// for Boost's text and XML archives in data_stats.cpp.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

bool operator==(const Data_stats& a, const Data_stats& b) noexcept;  // bitwise, so NaN == NaN
inline bool operator!=(const Data_stats& a, const Data_stats& b) noexcept { return !(a == b); }

/// Statistics of `n` values at `values`, which are reordered: non-finite
/// values are moved to the end and the rest sorted ascending. Never throws
/// for bad values; n == 0 after filtering gives the default record.
Data_stats compute_column_stats(double* values, int n);

}  // namespace math
