/*
 * Checks math::Data_set using small tables whose column 0 holds a global row id, so every subset
 * made by split can be traced back to its source rows. compute_stats is expected to pool t, w and
 * each x column across all series, skip NaNs, and give the set a new random version-4 UUID hash on
 * every call. split takes a training fraction, a validation fraction, a shuffle flag, the two
 * output sets and keep_all_rows. The tests cover the fraction arithmetic, the repeatable shuffle,
 * row_flags, near-zero weights for rows left out, and storage and statistics shared with the
 * source.
 */
#include "math/data/data_set.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

namespace {

// A series whose column 0 holds global row ids, so subsets can be traced
// back to their source rows; column 1 holds id * 10.
math::Data_series id_series(int first_id, int rows, bool with_weights = false) {
    math::Data_series s;
    // x is indexed x[column][row], so resize takes the column count first; with_weights gives
    // weights 2, 3, 4, … by position within the series, not by global id.
    s.x.resize(2, rows);
    for (int i = 0; i < rows; ++i) {
        s.x[0][i] = first_id + i;
        s.x[1][i] = (first_id + i) * 10.0;
        if (with_weights) s.w.push_back(2.0 + i);
    }
    return s;
}

math::Data_set id_set(const std::vector<int>& series_rows, bool with_weights = false) {
    math::Data_set d;
    // id carries on from the end of the previous series, so {3, 2} yields ids 0, 1, 2 then 3, 4; a
    // zero-row series adds an empty series and uses no ids.
    int id = 0;
    for (int n : series_rows) {
        d.series.push_back(id_series(id, n, with_weights));
        id += n;
    }
    return d;
}

std::vector<int> ids(const math::Data_set& d) {
    std::vector<int> out;
    for (const auto& s : d.series)
        for (int i = 0; i < s.rows(); ++i) out.push_back(static_cast<int>(s.x[0][i]));
    return out;
}

// Ids of the rows that count in a subset made with keep_all_rows.
std::vector<int> weighted_ids(const math::Data_set& d) {
    std::vector<int> out;
    for (const auto& s : d.series)
        for (int i = 0; i < s.rows(); ++i)
            if (s.w[i] != 1e-15) out.push_back(static_cast<int>(s.x[0][i]));
    return out;
}

// Boost's own reading of the text, and its lower-case form written back.
// (libstdc++'s regex draws maybe-uninitialized warnings under AddressSanitizer.)
bool is_uuid_v4_text(const std::string& s) {
    // string_generator throws on malformed text, which counts as not a UUID; the final comparison
    // with to_string also rejects forms Boost parses but would not write, such as upper case or
    // braces.
    try {
        const boost::uuids::uuid u = boost::uuids::string_generator()(s);
        return u.version() == boost::uuids::uuid::version_random_number_based &&
               u.variant() == boost::uuids::uuid::variant_rfc_4122 && boost::uuids::to_string(u) == s;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(Data_set, EmptySetHasDefaultStatisticsAndAFreshHash) {
    math::Data_set d;
    EXPECT_EQ(d.rows(), 0);
    EXPECT_EQ(d.columns(), 0);
    // Pre-sizing x_stats checks that compute_stats empties it for a set with no columns instead of
    // leaving stale records.
    d.x_stats.resize(3);
    d.compute_stats();
    EXPECT_EQ(d.t_stats, math::Data_stats{});
    EXPECT_EQ(d.w_stats, math::Data_stats{});
    EXPECT_TRUE(d.x_stats.empty());
    EXPECT_TRUE(is_uuid_v4_text(d.hash)) << d.hash;
    const std::string first = d.hash;
    // The data are unchanged, yet a second call must give a new hash, so the hash marks each
    // computation rather than the content.
    d.compute_stats();
    EXPECT_NE(d.hash, first);
}

TEST(Data_set, StatisticsSpanAllSeries) {
    math::Data_set d = id_set({3, 2});  // ids 0..4
    d.series[0].t = d.series[0].x[0];
    d.series[1].t = d.series[1].x[0];
    d.series[1].w.resize(2, 4.0);       // only the second series is weighted
    d.series[1].x[1][1] = NAN;          // id 4's second value
    d.compute_stats();
    EXPECT_EQ(d.rows(), 5);
    EXPECT_EQ(d.columns(), 2);
    ASSERT_EQ(d.x_stats.size(), 2u);
    // t holds ids 0..4, giving mean 2 and max 4; w_stats see only the weighted series' two 4.0
    // values, giving min 4 and sd 0.
    EXPECT_EQ(d.t_stats.mean, 2);
    EXPECT_EQ(d.t_stats.max, 4);
    EXPECT_EQ(d.w_stats.min, 4);
    EXPECT_EQ(d.w_stats.sd, 0);
    EXPECT_EQ(d.x_stats[0].median, 2);
    EXPECT_EQ(d.x_stats[1].max, 30);  // the NaN is left out
    // Without id 4's NaN, column 1 holds 0, 10, 20, 30: max 30, mean 15.
    EXPECT_EQ(d.x_stats[1].mean, 15);
    EXPECT_TRUE(is_uuid_v4_text(d.hash));
}

TEST(Data_set, AllNanColumnGivesTheDefaultRecord) {
    math::Data_set d = id_set({4});
    for (int i = 0; i < 4; ++i) d.series[0].x[1][i] = NAN;
    d.compute_stats();
    EXPECT_EQ(d.x_stats[1], math::Data_stats{});
    // Column 0 holds 0..3; iqr takes sorted positions n/4 and 3n/4, here 1 and 3, so 3 - 1 = 2.
    EXPECT_EQ(d.x_stats[0].iqr, 2);
}

// Automatic fractions for d rows, worked out from the split policy:
// e = 10000/(d+10000), f = 0.9e, raised to min(1-e, 90000/(d+90000)) when
// 1-e exceeds it; below 150 rows training takes everything.
TEST(Data_set, HundredRowsSplitAllAndNinety) {
    const double e = 1.0;  // d = 100 < 150
    const double f = 0.9 * 10000.0 / 10100.0;  // 1 - e = 0 does not exceed it
    // f is about 0.891, so 100 f = 89.1 rounds up to 90 validation rows.
    ASSERT_EQ(std::ceil(100 * f), 90);

    math::Data_set d = id_set({100});
    math::Data_set training, validation;
    // With keep_all_rows false, each subset holds only its own rows.
    d.split(e, f, true, training, validation, false);
    EXPECT_EQ(training.rows(), 100);
    EXPECT_EQ(validation.rows(), 90);

    // With keep_all_rows true, both subsets hold all 100 rows, and only the rows that belong carry
    // a weight other than 1e-15.
    d.split(e, f, true, training, validation, true);
    EXPECT_EQ(training.rows(), 100);
    EXPECT_EQ(validation.rows(), 100);
    EXPECT_EQ(weighted_ids(training).size(), 100u);
    EXPECT_EQ(weighted_ids(validation).size(), 90u);
}

TEST(Data_set, TenThousandRowsSplitIntoDisjointHalves) {
    // d = 10000 gives e = 0.5 and f = 0.45; 1 - e = 0.5 exceeds 0.45 and is below 90000/100000 =
    // 0.9, so f becomes 0.5.
    const double e = 10000.0 / 20000.0;
    double f = 0.9 * e;
    ASSERT_GT(1 - e, f);
    f = std::min(1 - e, 90000.0 / 100000.0);
    ASSERT_EQ(f, 0.5);

    math::Data_set d = id_set({6000, 4000});
    math::Data_set training, validation;
    d.split(e, f, true, training, validation, false);
    std::vector<int> t = ids(training), v = ids(validation), all;
    EXPECT_EQ(t.size(), 5000u);
    EXPECT_EQ(v.size(), 5000u);
    std::sort(t.begin(), t.end());
    std::sort(v.begin(), v.end());
    std::set_union(t.begin(), t.end(), v.begin(), v.end(), std::back_inserter(all));
    EXPECT_EQ(all.size(), 10000u);  // disjoint and covering
    // Shuffled: not simply the first half.
    EXPECT_NE(t.back(), 4999);
    EXPECT_EQ(training.columns(), 2);
    EXPECT_EQ(training.x_stats.size(), 2u);
    // Each output set gets its own fresh hash.
    EXPECT_NE(training.hash, validation.hash);
}

TEST(Data_set, ShuffleIsTheSameOnEveryCall) {
    math::Data_set d = id_set({10});
    math::Data_set training, validation;
    d.split(0.5, 0.3, true, training, validation, false);
    // The generator's first draws from state 0x1330E, worked out by hand.
    EXPECT_EQ(ids(training), (std::vector<int>{0, 5, 6, 7, 9}));
    EXPECT_EQ(ids(validation), (std::vector<int>{2, 3, 8}));

    // The zero-row series and the five-row tail check that empty and short series don't upset the
    // shuffle; 0.6 × 1005 = 603 training rows.
    math::Data_set big = id_set({300, 0, 700, 5}), t1, v1, t2, v2;
    big.split(0.6, 0.5, true, t1, v1, false);
    // The same arguments must reproduce both id lists exactly, so each call starts the shuffle
    // from the same state.
    big.split(0.6, 0.5, true, t2, v2, false);
    EXPECT_EQ(ids(t1), ids(t2));
    EXPECT_EQ(ids(v1), ids(v2));
    EXPECT_EQ(ids(t1).size(), 603u);
}

TEST(Data_set, UnshuffledSplitNumbersRowsAcrossSeries) {
    math::Data_set d = id_set({5, 5});
    math::Data_set training, validation;
    // Unshuffled, rows are numbered 0..9 through both series in order; training takes the first
    // 0.4 × 10 = 4 and validation the last 4, leaving ids 4 and 5 in neither.
    d.split(0.4, 0.4, false, training, validation, false);
    EXPECT_EQ(ids(training), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(ids(validation), (std::vector<int>{6, 7, 8, 9}));
    // Series that received no row are dropped again.
    EXPECT_EQ(training.series.size(), 1u);
    EXPECT_EQ(validation.series.size(), 1u);
    // row_flags is indexed [series][row within series], so row_flags[1][1] is global id 6.
    ASSERT_EQ(d.row_flags.size(), 2u);
    EXPECT_TRUE(d.row_flags[0][3].in_training);
    EXPECT_FALSE(d.row_flags[0][4].in_training);
    EXPECT_TRUE(d.row_flags[1][1].in_validation);

    // At 0.7, training takes ids 0..6 and validation ids 3..9, so the subsets share ids 3 to 6 and
    // validation now spans both series.
    d.split(0.7, 0.7, false, training, validation, false);  // overlapping
    EXPECT_EQ(training.rows(), 7);
    EXPECT_EQ(validation.rows(), 7);
    EXPECT_EQ(validation.series.size(), 2u);
}

TEST(Data_set, KeepAllRowsWeighsRowsOutsideASubsetAlmostNothing) {
    for (bool with_weights : {false, true}) {
        SCOPED_TRACE(with_weights);
        math::Data_set d = id_set({4, 4}, with_weights);
        math::Data_set training, validation;
        // Training takes 0.25 × 8 = 2 rows (ids 0 and 1) and validation the last 4 (ids 4..7, the
        // whole second series); every other row gets weight 1e-15, while kept rows keep their own
        // weight, or 1.0 if the source has none.
        d.split(0.25, 0.5, false, training, validation, true);
        EXPECT_TRUE(d.keep_all_rows);
        ASSERT_EQ(training.rows(), 8);
        ASSERT_EQ(validation.rows(), 8);
        ASSERT_EQ(training.series.size(), 2u);
        const double own0 = with_weights ? 2.0 : 1.0, own1 = with_weights ? 3.0 : 1.0;
        const std::vector<double> train_w0 = {own0, own1, 1e-15, 1e-15};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(training.series[0].w[i], train_w0[static_cast<std::size_t>(i)]) << i;
            EXPECT_EQ(training.series[1].w[i], 1e-15);
            EXPECT_EQ(validation.series[0].w[i], 1e-15);
            EXPECT_EQ(validation.series[1].w[i], with_weights ? 2.0 + i : 1.0);
        }
    }
}

TEST(Data_set, UnusableFractionsGiveEmptySubsets) {
    math::Data_set d = id_set({10});
    math::Data_set training, validation;
    // A NaN or negative fraction selects no rows, and fractions above 1, such as 1e300 and 2,
    // select the whole set.
    d.split(NAN, -1, true, training, validation, false);
    EXPECT_EQ(training.rows(), 0);
    EXPECT_EQ(validation.rows(), 0);
    d.split(1e300, 2, false, training, validation, false);
    EXPECT_EQ(training.rows(), 10);
    EXPECT_EQ(validation.rows(), 10);
}

TEST(Data_set, SplitOfAnEmptySetIsEmpty) {
    math::Data_set d;
    // training starts non-empty to show that split replaces the outputs' previous contents; even
    // an empty split gives validation a fresh hash.
    math::Data_set training = id_set({3}), validation;
    d.split(0.5, 0.5, true, training, validation, true);
    EXPECT_EQ(training.rows(), 0);
    EXPECT_TRUE(training.series.empty());
    EXPECT_TRUE(is_uuid_v4_text(validation.hash));
}

TEST(Data_set, WholeSubsetsShareTheColumnsAndTheStatistics) {
    // A large table split so that both subsets hold every row must not be
    // held three times, nor sorted three times for its statistics.
    math::Data_set d = id_set({6, 4}, true);
    d.compute_stats();
    math::Data_set training, validation;
    // Both fractions at 1.0, unshuffled, make each subset the whole set, so each should share the
    // source's column storage and copy its statistics instead of recomputing them.
    d.split(1.0, 1.0, false, training, validation, false);
    for (const math::Data_set* out : {&training, &validation}) {
        EXPECT_TRUE(d.same_rows(*out));
        ASSERT_EQ(out->series.size(), 2u);
        EXPECT_TRUE(out->series[1].x[1].shares_storage_with(d.series[1].x[1]));
        EXPECT_EQ(out->x_stats, d.x_stats);
        EXPECT_EQ(out->w_stats, d.w_stats);
        EXPECT_NE(out->hash, d.hash);
    }
    math::Data_set recomputed = training;
    // Recomputing from the shared columns must match the copied statistics, so the copy can't go
    // stale.
    recomputed.compute_stats();
    EXPECT_EQ(recomputed.x_stats, training.x_stats);

    // Writing to a subset afterwards leaves the source and the other subset
    // (read through const: a non-const access is taken for a write).
    training.series[0].x[0][0] = 99;
    EXPECT_EQ(std::as_const(d).series[0].x[0][0], 0);
    EXPECT_EQ(std::as_const(validation).series[0].x[0][0], 0);
    EXPECT_FALSE(d.same_rows(training));
    EXPECT_TRUE(d.same_rows(validation));
}

TEST(Data_set, PartlyTakenSeriesAreCopiedWithTheirOwnStatistics) {
    math::Data_set d = id_set({6, 4});
    d.compute_stats();
    math::Data_set training, validation;
    // 0.6 × 10 = 6 takes the whole first series, which is shared; validation's last 4 rows are the
    // whole second series. Each subset's statistics cover only its own rows, so training's max id
    // is 5 and validation's min id is 6.
    d.split(0.6, 0.4, false, training, validation, false);
    EXPECT_EQ(ids(training), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ids(validation), (std::vector<int>{6, 7, 8, 9}));
    // Whole series are shared even when the subset is not the whole set.
    EXPECT_TRUE(training.series[0].x[0].shares_storage_with(d.series[0].x[0]));
    EXPECT_FALSE(d.same_rows(training));
    EXPECT_EQ(training.x_stats[0].max, 5);
    EXPECT_EQ(validation.x_stats[0].min, 6);

    // 0.5 takes 5 of the first series' 6 rows, so that series is copied, and a capacity of exactly
    // 5 shows the copy was sized in advance.
    d.split(0.5, 0.5, false, training, validation, false);
    EXPECT_EQ(ids(training), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(training.series[0].x[0].capacity(), 5);  // reserved, not grown
    EXPECT_EQ(training.x_stats[0].max, 4);
}

TEST(Data_set, KeptRowsShareTheColumnsButNotTheWeights) {
    math::Data_set d = id_set({4}, true);
    d.compute_stats();
    math::Data_set training, validation;
    // Training keeps ids 0 and 1; the columns stay shared, but ids 2 and 3 have their weights
    // rewritten to 1e-15, so w needs its own storage and w_stats differ from the source's.
    d.split(0.5, 0.5, false, training, validation, true);
    EXPECT_TRUE(training.series[0].x[1].shares_storage_with(d.series[0].x[1]));
    EXPECT_FALSE(training.series[0].w.shares_storage_with(d.series[0].w));
    EXPECT_EQ(std::as_const(d).series[0].w[3], 5.0);
    EXPECT_EQ(std::as_const(training).series[0].w[3], 1e-15);
    EXPECT_NE(training.w_stats, d.w_stats);
}

}  // namespace
