/*
 * Tests math::Data_series: rows() and well_formed(), and append_row, which adds one row of a
 * source series to a destination. Helpers build series from plain vectors and compare columns with
 * NaN equal to NaN.
 */
#include "math/data/data_series.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Values = std::vector<double>;

math::Data_column column(const Values& v) {
    math::Data_column c;
    for (double x : v) c.push_back(x);
    return c;
}

Values values(const math::Data_column& c) { return Values(c.begin(), c.end()); }

// Compares element by element with NaN equal to NaN.
void expect_values(const math::Data_column& got, const Values& want, const char* what) {
    // A size mismatch stops the comparison before indexing out of range.
    ASSERT_EQ(got.size(), static_cast<int>(want.size())) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[static_cast<int>(i)])) << what << " " << i;
        else
            EXPECT_EQ(got[static_cast<int>(i)], want[i]) << what << " " << i;
    }
}

math::Data_series series(const Values& t, const Values& w, const std::vector<Values>& x) {
    math::Data_series s;
    s.t = column(t);
    s.w = column(w);
    for (const auto& c : x) s.x.cols.push_back(column(c));
    return s;
}

TEST(Data_series, RowsAreTheFirstColumnsLength) {
    EXPECT_EQ(series({}, {}, {}).rows(), 0);
    // Rows come from x's first column, so with no x columns the count is 0 even when t holds
    // values.
    EXPECT_EQ(series({1, 2}, {}, {}).rows(), 0);
    EXPECT_EQ(series({}, {}, {{1, 2, 3}, {4, 5, 6}}).rows(), 3);
    EXPECT_TRUE(series({1, 2, 3}, {}, {{1, 2, 3}, {4, 5, 6}}).well_formed());
    EXPECT_FALSE(series({}, {}, {{1, 2, 3}, {4, 5}}).well_formed());
    // Weights of length 1 against 3 rows make the series malformed.
    EXPECT_FALSE(series({}, {1}, {{1, 2, 3}}).well_formed());
}

TEST(Data_series, AppendRowFillsMissingTimesAndWeights) {
    // Missing times become the row's index in its own series and missing weights become 1. For
    // example, row 2 of a source without them appends time 2 and weight 1, and a row outside the
    // source appends NaN.
    const struct {
        const char* name;
        math::Data_series destination, source;
        int row;
        Values want_t, want_w;
        std::vector<Values> want_x;
    } cases[] = {
        {"neither has time or weights", series({}, {}, {{1}}), series({}, {}, {{7, 8}}), 1, {}, {}, {{1, 8}}},
        {"both have time and weights", series({10}, {2}, {{1}}), series({20, 21}, {3, 4}, {{7, 8}}), 0,
         {10, 20}, {2, 3}, {{1, 7}}},
        {"source brings time and weights", series({}, {}, {{1}, {2}}), series({20, 21}, {3, 4}, {{7, 8}, {5, 6}}), 1,
         {0, 21}, {1, 4}, {{1, 8}, {2, 6}}},
        {"only destination has them", series({10}, {2}, {{1}}), series({}, {}, {{7, 8, 9}}), 2, {10, 2}, {2, 1},
         {{1, 9}}},
        {"empty destination", series({}, {}, {}), series({20, 21}, {3, 4}, {{7, 8}, {5, 6}}), 1, {21}, {4},
         {{8}, {6}}},
        {"row beyond the source", series({}, {}, {{1}}), series({20, 21}, {3, 4}, {{7, 8}}), 2, {0, NAN},
         {1, NAN}, {{1, NAN}}},
        {"negative row", series({10}, {}, {{1}}), series({}, {}, {{7, 8}}), -1, {10, NAN}, {}, {{1, NAN}}},
        {"source has fewer columns", series({}, {}, {{1}, {2}}), series({}, {}, {{7}}), 0, {}, {}, {{1, 7}}},
    };
    // Cases are taken by value, so each append works on a fresh destination.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        math::append_row(c.destination, c.source, c.row);
        expect_values(c.destination.t, c.want_t, "t");
        expect_values(c.destination.w, c.want_w, "w");
        ASSERT_EQ(c.destination.x.columns(), static_cast<int>(c.want_x.size()));
        for (std::size_t j = 0; j < c.want_x.size(); ++j) expect_values(c.destination.x.cols[j], c.want_x[j], "x");
    }
}

TEST(Data_series, AppendingEveryRowCopiesTheSeries) {
    math::Data_series source;
    for (int i = 0; i < 1000; ++i) {
        source.t.push_back(i * 0.1);
        source.w.push_back(i % 3);
    }
    // Three columns of 1000 rows each, filled as x[j][i] = i * j.
    source.x.resize(3, 1000);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 1000; ++i) source.x[j][i] = i * j;
    math::Data_series copy;
    // Appending every row in order to an empty series must rebuild t, w and x exactly.
    for (int i = 0; i < source.rows(); ++i) math::append_row(copy, source, i);
    EXPECT_EQ(values(copy.t), values(source.t));
    EXPECT_EQ(values(copy.w), values(source.w));
    for (int j = 0; j < 3; ++j) EXPECT_EQ(values(copy.x[j]), values(source.x[j]));
}

}  // namespace
