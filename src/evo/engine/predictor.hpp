#pragma once
/// The genome of a fitness predictor: a small sample of training rows, four
/// rows of one series per record, on which solutions are scored cheaply.

#include <cstddef>
#include <vector>

namespace evo {

/// A series of the training data and four row indices inside it, scored
/// together as one group of four lanes.
struct predictor_row {
    int series = 0;
    int rows[4] = {0, 0, 0, 0};
};

inline bool operator==(const predictor_row& a, const predictor_row& b) {
    return a.series == b.series && a.rows[0] == b.rows[0] && a.rows[1] == b.rows[1] && a.rows[2] == b.rows[2] &&
           a.rows[3] == b.rows[3];
}
inline bool operator!=(const predictor_row& a, const predictor_row& b) { return !(a == b); }

/// predictor_size / 4 records. The indices are not trusted: whoever reads
/// rows through them checks the series and row against the data first.
struct Predictor {
    std::vector<predictor_row> records;

    std::size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
};

inline bool operator==(const Predictor& a, const Predictor& b) { return a.records == b.records; }
inline bool operator!=(const Predictor& a, const Predictor& b) { return !(a == b); }

}  // namespace evo
