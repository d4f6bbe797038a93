/*
 * Removes marked rows and input columns of a Data_set in place. remove_rows counts each series'
 * marks, then compacts its time, weight and input columns with the same flag list, so every column
 * of a series loses the same rows. no_marks gives callers a correctly shaped flag list to fill.
 */
#include "math/data/data_edit.hpp"

#include <cstddef>
#include <utility>

namespace math {

namespace {

/// Moves the kept elements of `c` to its front and shortens it. A column
/// shorter than the rows (a malformed series) keeps what it has.
void compact(Data_column& c, const std::vector<bool>& marked) {
    if (c.empty()) return;
    int out = 0;
    const int n = c.size();
    for (int r = 0; r < n; ++r) {
        if (static_cast<std::size_t>(r) < marked.size() && marked[static_cast<std::size_t>(r)]) continue;
        // out never passes r, so each value is read before its slot is written. Marks {false,
        // true, false} move row 2 into slot 1 and leave length 2.
        c[out++] = c[r];
    }
    c.resize(out);
}

}  // namespace

Row_marks no_marks(const Data_set& d) {
    Row_marks marks(d.series.size());
    for (std::size_t s = 0; s < d.series.size(); ++s) marks[s].assign(static_cast<std::size_t>(d.series[s].rows()), false);
    return marks;
}

int remove_rows(Data_set& d, const Row_marks& marks, bool drop_empty_series, int* series_removed) {
    int removed = 0;
    for (std::size_t s = 0; s < d.series.size() && s < marks.size(); ++s) {
        const std::vector<bool>& marked = marks[s];
        Data_series& series = d.series[s];
        const int rows = series.rows();
        int count = 0;
        for (int r = 0; r < rows && static_cast<std::size_t>(r) < marked.size(); ++r) count += marked[static_cast<std::size_t>(r)];
        // A series with nothing marked is never written, so its columns keep sharing storage with
        // their copies.
        if (count == 0) continue;
        removed += count;
        compact(series.t, marked);
        compact(series.w, marked);
        for (auto& c : series.x.cols) compact(c, marked);
    }
    if (drop_empty_series) {
        std::vector<Data_series> kept;
        kept.reserve(d.series.size());
        int dropped = 0;
        for (auto& s : d.series) {
            if (s.rows() > 0) kept.push_back(std::move(s));
            else ++dropped;
        }
        d.series = std::move(kept);
        // The count is added, not assigned, so a caller can total it over several calls.
        if (series_removed) *series_removed += dropped;
    }
    return removed;
}

void remove_column(Data_set& d, int column) {
    for (auto& s : d.series)
        if (column >= 0 && column < s.columns()) s.x.cols.erase(s.x.cols.begin() + column);
}

}  // namespace math
