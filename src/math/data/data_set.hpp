#pragma once
/// The table a search works on: series of rows, column statistics and the
/// training/validation split.

#include <string>
#include <vector>

#include <boost/serialization/split_member.hpp>
#include <boost/serialization/version.hpp>

#include "math/data/data_series.hpp"
#include "math/data/data_stats.hpp"

namespace math {

/// Membership of one row in the two subsets made by Data_set::split.
struct Row_flags {
    bool in_training = false;
    bool in_validation = false;
};

/// Series of rows plus statistics over all series. A value type with no
/// lock: whoever changes it keeps it to one thread meanwhile.
///
/// `hash` names the current contents (a random version-4 UUID text) and is
/// replaced by every compute_stats(), which must follow every change of the
/// rows.
class Data_set {
public:
    std::vector<Data_series> series;
    Data_stats t_stats;
    Data_stats w_stats;
    std::vector<Data_stats> x_stats;
    std::string hash;

    /// One list per series, one entry per row; written by split(), not saved.
    std::vector<std::vector<Row_flags>> row_flags;
    /// Set by split(): make_subsets() then keeps every row in both subsets.
    bool keep_all_rows = false;

    /// Rows of all series together.
    int rows() const noexcept;
    /// Input columns of the first series; 0 without series.
    int columns() const noexcept;

    /// Every series is well formed and has columns() input columns.
    bool well_formed() const noexcept;

    /// Recomputes t_stats, w_stats, x_stats and gives the set a new hash.
    /// The columns are shared out among at most kel::core_count() threads
    /// (the caller's included), each working on its own copy of a column.
    void compute_stats();

    /// Flags the first ceil(rows() * train_fraction) rows (global order) as
    /// training and the last ceil(rows() * validation_fraction) as
    /// validation, optionally shuffles the flags with a generator started
    /// from a fixed state (the same data always splits the same way), then
    /// rebuilds both outputs with make_subsets(). Outputs must not be *this.
    void split(double train_fraction, double validation_fraction, bool shuffle, Data_set& training,
               Data_set& validation, bool keep_all_rows);

    /// Appends the flagged rows of each series to the outputs (every row to
    /// both, with weight 1e-15 outside a subset, when keep_all_rows is set),
    /// then computes the statistics of both outputs. A series that goes
    /// whole into an output is shared with it, not copied, and an output
    /// that is the whole set takes this set's statistics (when they cover
    /// its columns) with a hash of its own.
    void make_subsets(Data_set& training, Data_set& validation) const;

    /// Whether `other` reads the very columns of this set, series by series
    /// (copies nobody has written to since; empty columns count as equal).
    bool same_rows(const Data_set& other) const noexcept;

    /// Archive layout (class version 1): `series`; from version 1 also
    /// `t_stats`, `w_stats`, `x_stats`, `hash`. Loading version 0, or a
    /// version whose statistics list does not match the columns, computes
    /// the statistics. Loading a malformed set (ragged columns, series of
    /// different widths) throws. Instantiated for Boost's text and XML
    /// archives in data_set.cpp.
    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

}  // namespace math

BOOST_CLASS_VERSION(::math::Data_set, 1)
