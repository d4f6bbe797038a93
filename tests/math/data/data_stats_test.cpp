/*
 * Checks math::compute_column_stats and the Data_stats record it returns, whose fields initialise
 * in the order min, max, mean, median, sd, iqm, iqr. Non-finite inputs are skipped, and a column
 * with no finite value gives the default record: sd and iqr 1, everything else 0. The cases fix
 * population sd, the upper middle value as median, and quartile positions n/4 and 3n/4 of the
 * sorted finite values. A round trip through kel's text and XML archives must keep infinities, NaN
 * and negative zero.
 */
#include "math/data/data_stats.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// EXPECT_DOUBLE_EQ never treats NaN as equal to NaN, so an expected NaN is checked with isnan
// instead.
void expect_same_or_both_nan(double got, double want, const char* what) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what;
    else
        EXPECT_DOUBLE_EQ(got, want) << what;
}

TEST(Data_stats, DefaultRecordStandsForNoFiniteValue) {
    const math::Data_stats d;
    EXPECT_EQ(d.min, 0);
    EXPECT_EQ(d.max, 0);
    EXPECT_EQ(d.mean, 0);
    EXPECT_EQ(d.median, 0);
    EXPECT_EQ(d.sd, 1.0);
    EXPECT_EQ(d.iqm, 0);
    EXPECT_EQ(d.iqr, 1.0);
}

TEST(Data_stats, ColumnStatistics) {
    const struct {
        const char* name;
        std::vector<double> values;
        math::Data_stats want;  // min, max, mean, median, sd, iqm, iqr
    } cases[] = {
        {"empty", {}, {}},
        {"all non-finite", {NAN, NAN, inf, -inf}, {}},
        {"single value", {5}, {5, 5, 5, 5, 0, NAN, 0}},
        {"one to four", {1, 2, 3, 4}, {1, 4, 2.5, 3, std::sqrt(1.25), 2.5, 2}},
        {"unsorted with non-finite", {4, NAN, 1, inf, 3, -inf, 2}, {1, 4, 2.5, 3, std::sqrt(1.25), 2.5, 2}},
        {"two values", {3, 1}, {1, 3, 2, 3, 1, 1, 2}},
        // Population sd 2; iqm over positions 2..5; median the upper middle.
        {"eight values", {9, 2, 4, 4, 5, 4, 7, 5}, {2, 9, 5, 5, 2, 4.5, 3}},
        // n = 3: iqm over positions 0..1, iqr from positions 0 and 2.
        {"three negatives", {-1, -3, -2}, {-3, -1, -2, -2, std::sqrt(2.0 / 3), -2.5, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // compute_column_stats takes a writable pointer, so each case's values are passed as a
        // copy rather than directly.
        std::vector<double> copy = c.values;
        const math::Data_stats got = math::compute_column_stats(copy.data(), static_cast<int>(copy.size()));
        expect_same_or_both_nan(got.min, c.want.min, "min");
        expect_same_or_both_nan(got.max, c.want.max, "max");
        expect_same_or_both_nan(got.mean, c.want.mean, "mean");
        expect_same_or_both_nan(got.median, c.want.median, "median");
        expect_same_or_both_nan(got.sd, c.want.sd, "sd");
        expect_same_or_both_nan(got.iqm, c.want.iqm, "iqm");
        expect_same_or_both_nan(got.iqr, c.want.iqr, "iqr");
    }
}

TEST(Data_stats, VarianceStaysAccurateFarFromZero) {
    // Values 1e9 + {0,1,2,3}: a sum-of-squares formula loses every digit here.
    std::vector<double> values = {1e9 + 3, 1e9, 1e9 + 2, 1e9 + 1};
    const auto got = math::compute_column_stats(values.data(), 4);
    // The tolerance leaves room for rounding at a magnitude of 1e9, while a result that lost every
    // digit would be far off.
    EXPECT_NEAR(got.sd, std::sqrt(1.25), 1e-6);
}

TEST(Data_stats, ArchiveRoundTripKeepsNonFiniteValues) {
    // The fields hold both infinities, NaN, negative zero and a value near the bottom of the
    // double range.
    const math::Data_stats s{-inf, inf, NAN, -0.0, 1e-300, 3.5, 2};
    math::Data_stats from_text, from_xml;
    kel::load_text(kel::save_text(s), from_text);
    const std::string xml = kel::save_xml("stats", s);
    kel::load_xml(xml, "stats", from_xml);
    EXPECT_EQ(from_text, s);
    EXPECT_EQ(from_xml, s);
    // Every field must appear under its own element name in the XML.
    for (const char* name : {"<min>", "<max>", "<mean>", "<median>", "<sd>", "<iqm>", "<iqr>"})
        EXPECT_NE(xml.find(name), std::string::npos) << name;
}

}  // namespace
