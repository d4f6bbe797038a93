/*
 * Varies fitness predictors, each a list of records that name a series of the training data and
 * four rows of it. Every row lookup goes through series_rows, which gives 0 rows for a missing or
 * negative series index, so random_row then yields 0 and wrap_row returns |row|. random_predictor
 * and mutate both end in deduplicate_rows, and each of them takes its random choices from the
 * caller's Rand48.
 */
#include "evo/engine/coevolution_predictor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "evo/settings/settings.hpp"

namespace evo {

namespace {

int series_rows(const math::Data_set& data, int series) {
    // A series index outside the data counts as an empty series instead of reading past the
    // vector.
    if (series < 0 || std::size_t(series) >= data.series.size()) return 0;
    return data.series[std::size_t(series)].rows();
}

void redraw_rows(predictor_row& r, kel::Rand48& rng, const math::Data_set& data) {
    // Rows are drawn rows[3] first; changing this order changes every later draw of the same seed.
    for (int k = 3; k >= 0; --k) r.rows[k] = random_row(rng, data, r.series);
}

// A step of round(normal(0, 2)) rows; ten zero draws give way to +-1.
int row_step(kel::Rand48& rng) {
    for (int t = 0; t < 10; ++t) {
        // floor(x + 0.5) rounds halves upward: 1.5 gives 2, -0.5 gives 0, -1.5 gives -1.
        const double n = std::floor(rng.normal(0.0, 2.0) + 0.5);
        if (n != 0.0) return int(n);
    }
    return rng.bit() ? 1 : -1;
}

}  // namespace

std::size_t predictor_record_count(const Settings& settings) {
    // Integer division drops the remainder: size 10 gives 2 records, and sizes 1 to 3 give none.
    return settings.predictor_size > 0 ? std::size_t(settings.predictor_size / 4) : 0;
}

int random_row(kel::Rand48& rng, const math::Data_set& data, int series) {
    const int n = series_rows(data, series);
    return n > 0 ? rng.uniform_int(0, n - 1) : 0;
}

int wrap_row(long long row, const math::Data_set& data, int series) {
    const long long n = series_rows(data, series);
    // Negative rows are mirrored, not wrapped from the end: in a 50-row series, -1 gives 1 (not
    // 49), and 52 gives 2.
    const long long a = row < 0 ? -row : row;
    return int(n > 0 ? a % n : a);
}

Predictor random_predictor(kel::Rand48& rng, const Settings& settings) {
    const math::Data_set& data = settings.training_data;
    Predictor p;
    p.records.resize(predictor_record_count(settings));
    // Without series the records keep their default content and no random number is drawn.
    if (data.series.empty()) return p;
    for (predictor_row& r : p.records) {
        r.series = rng.uniform_int(0, int(data.series.size()) - 1);
        redraw_rows(r, rng, data);
    }
    deduplicate_rows(p, rng, data);
    return p;
}

bool deduplicate_rows(Predictor& p, kel::Rand48& rng, const math::Data_set& data) {
    if (data.series.empty()) return false;
    // A series with at most 4 rows per record, such as 40 rows with 10 records, is skipped and may
    // keep repeated rows.
    const long long enough = 4 * (long long)p.records.size();
    bool changed = false;
    for (std::size_t j = 0; j < p.records.size(); ++j) {
        for (std::size_t k = j + 1; k < p.records.size(); ++k) {
            const predictor_row& a = p.records[j];
            predictor_row& b = p.records[k];
            if (a.series != b.series || series_rows(data, a.series) <= enough) continue;
            for (int ra = 3; ra >= 0; --ra) {
                for (int rb = 3; rb >= 0; --rb) {
                    if (b.rows[rb] != a.rows[ra]) continue;
                    const int row = random_row(rng, data, b.series);
                    // A redraw that lands on the same value does not count as a change; one that
                    // lands on another repeat is not redrawn again, since each pair is visited
                    // once.
                    changed |= row != b.rows[rb];
                    b.rows[rb] = row;
                }
            }
        }
    }
    return changed;
}

void crossover(Predictor& child, const Predictor& partner, kel::Rand48& rng) {
    const std::size_t n = std::min(child.records.size(), partner.records.size());
    if (n < 2) return;
    // The child takes the smaller side of the cut: with n = 5 and c = 2, 4 < 5 so records 0 and 1
    // come from the partner; with c = 3, 6 >= 5 so records 3 and 4 do.
    const std::size_t c = std::size_t(rng.uniform_int(1, int(n) - 1));
    if (2 * c < n) {
        for (std::size_t i = 0; i < c; ++i) child.records[i] = partner.records[i];
    } else {
        for (std::size_t i = c; i < n; ++i) child.records[i] = partner.records[i];
    }
}

bool mutate(Predictor& p, double probability, kel::Rand48& rng, const math::Data_set& data) {
    const int series_count = int(data.series.size());
    bool changed = false;
    for (predictor_row& r : p.records) {
        const predictor_row before = r;
        // Moving the record redraws all four rows inside the new series, so row numbers from the
        // old series are never carried over.
        if (series_count > 1 && rng.event(probability / 4)) {
            r.series = rng.uniform_int(0, series_count - 1);
            redraw_rows(r, rng, data);
        }
        for (int k = 3; k >= 0; --k) {
            if (!rng.event(probability)) continue;
            if (rng.bit())
                r.rows[k] = random_row(rng, data, r.series);
            else
                r.rows[k] = wrap_row((long long)r.rows[k] + row_step(rng), data, r.series);
        }
        // The record is compared with its copy, so a draw that repeats the old value is not
        // reported as a change.
        changed |= r != before;
    }
    changed |= deduplicate_rows(p, rng, data);
    return changed;
}

}  // namespace evo
