#pragma once
/// Column-major matrix of aligned columns: the input columns of a series.

#include <vector>

#include "kel/aligned_vector.hpp"
#include "kel/bounded_list.hpp"

namespace kel {

/// One column per entry of `cols` (a kel::aligned_vector unless `Column`
/// names another type with its interface). Columns of a well-formed matrix
/// share one length; nothing here enforces it, readers check.
template <class T, int Align = 64, int Reserved1 = 1, int Reserved2 = 1,
          class Column = aligned_vector<T, Align, Reserved1, Reserved2>>
class aligned_cols_matrix {
public:
    using column_type = Column;

    std::vector<column_type> cols;

    int columns() const noexcept { return static_cast<int>(cols.size()); }
    /// Length of the first column; 0 without columns.
    int rows() const noexcept { return cols.empty() ? 0 : cols.front().size(); }

    column_type& operator[](int j) { return cols[static_cast<std::size_t>(j)]; }
    const column_type& operator[](int j) const { return cols[static_cast<std::size_t>(j)]; }

    /// `columns` columns of `rows` elements each (new elements zero).
    void resize(int columns, int rows) {
        cols.resize(static_cast<std::size_t>(columns));
        for (auto& c : cols) c.resize(rows);
    }

    /// Archive layout: `cols`, Boost's collection layout of column vectors.
    template <class Archive>
    void serialize(Archive& ar, unsigned /*version*/) {
        serialize_list(ar, "cols", cols);
    }
};

}  // namespace kel
