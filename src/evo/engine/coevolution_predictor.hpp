#pragma once
/// Variation of fitness predictors: random row samples, crossover, mutation
/// and the de-duplication of rows shared between records.
///
/// Every draw comes from the island's generator in a fixed order, so a run is
/// reproducible from its seed. Rows are drawn inside their series; a series
/// without rows keeps row 0 (which reads NaN), and data without series gives
/// records of zeros.

#include <cstddef>

#include "evo/engine/predictor.hpp"
#include "kel/rand48.hpp"

namespace math {
class Data_set;
}

namespace evo {

class Settings;

/// Records in a predictor: predictor_size / 4 (none for a size below 4).
std::size_t predictor_record_count(const Settings& settings);

/// A row drawn uniformly in series `series` of `data`; 0, drawing nothing,
/// when the series has no rows or does not exist.
int random_row(kel::Rand48& rng, const math::Data_set& data, int series);

/// |row| modulo the series' row count (row itself when the series has none).
int wrap_row(long long row, const math::Data_set& data, int series);

/// predictor_record_count records of the training data: each a uniform series
/// and four uniform rows of it, drawn rows[3] first, then de-duplicated.
Predictor random_predictor(kel::Rand48& rng, const Settings& settings);

/// For every pair of records j < k naming the same series when that series
/// has more than 4 x (record count) rows: each row of k equal to a row of j
/// is redrawn once (rows of j taken rows[3] to rows[0], and for each of them
/// the rows of k in the same order). Returns whether a row changed.
bool deduplicate_rows(Predictor& p, kel::Rand48& rng, const math::Data_set& data);

/// Cut point c uniform in [1, n - 1]: the child takes the partner's records
/// 0..c-1 when 2c < n, else c..n-1. Fewer than two records: nothing.
void crossover(Predictor& child, const Predictor& partner, kel::Rand48& rng);

/// Record by record: with more than one series, with probability p/4 the
/// record moves to a uniform series and its rows are redrawn there; then each
/// row (rows[3] to rows[0]) with probability p: a random bit chooses a
/// uniform row (1) or a step of round(normal(0, 2)) rows, never 0 (0),
/// wrapped into the series. Then deduplicate_rows. Returns whether the
/// predictor changed.
bool mutate(Predictor& p, double probability, kel::Rand48& rng, const math::Data_set& data);

}  // namespace evo
