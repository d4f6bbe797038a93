/*
 * Checks math::parse_number, which turns one cell's text into a double or NaN, and
 * math::data_from_text_table, which reads a table given as columns of strings into numeric series.
 * In each column the first cell is skipped, the second is the column's name and the rest are data
 * rows. In the result, the first series column holds the row number and each table column follows
 * it. Rows that are empty in every column split the data into separate series.
 */
#include "math/data/text_table.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies column j of a series into a vector so a whole column can be compared against a literal
// with EXPECT_EQ.
std::vector<double> column(const math::Data_series& s, int j) {
    return std::vector<double>(s.x[j].begin(), s.x[j].end());
}

// The whole text must be a number. Leading or trailing spaces and trailing letters give NaN. A
// single comma reads as a decimal point, so "1," gives 1, and a second comma gives NaN.
TEST(Parse_number, WholeTextOrNaN) {
    const struct {
        const char* text;
        double want;
    } cases[] = {
        {"1.5", 1.5},  {"-2e3", -2000}, {"2,5", 2.5},   {"abc", NAN}, {"", NAN},     {"1.5x", NAN},
        {" 1", NAN},   {"1 ", NAN},     {"1,5,5", NAN}, {"inf", INFINITY}, {"-0", -0.0}, {"1,", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const double got = math::parse_number(c.text);
        // NaN never compares equal to itself, so the NaN cases need isnan.
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << got;
        else
            EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(std::isnan(math::parse_number("nan")));
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(math::parse_number("-0")));
}

TEST(Text_table, EmptyRowsSplitSeriesAndRowNumbersCountFromTheFirstDataRow) {
    // Rows 2 and 3 filled, row 4 all empty, row 5 filled.
    const math::text_table table = {
        {"label", "a", "1", "2", "", "4"},
        {"label", "b", "10", "x", "", "40"},
    };
    const math::Text_table_data got = math::data_from_text_table(table);
    EXPECT_EQ(got.names, (std::vector<std::string>{"<row>", "a", "b"}));
    ASSERT_EQ(got.data.series.size(), 2u);
    const auto& first = got.data.series[0];
    const auto& second = got.data.series[1];
    ASSERT_EQ(first.columns(), 3);
    // Row numbers run 1, 2 here and 4 in the second series: the empty row splits the data but is
    // still counted.
    EXPECT_EQ(column(first, 0), (std::vector<double>{1, 2}));
    EXPECT_EQ(column(first, 1), (std::vector<double>{1, 2}));
    EXPECT_EQ(first.x[2][0], 10);
    EXPECT_TRUE(std::isnan(first.x[2][1]));  // "x" is not a number
    EXPECT_EQ(column(second, 0), (std::vector<double>{4}));
    EXPECT_EQ(column(second, 1), (std::vector<double>{4}));
    EXPECT_EQ(column(second, 2), (std::vector<double>{40}));
    for (const auto& s : got.data.series) {
        EXPECT_TRUE(s.t.empty());
        EXPECT_TRUE(s.w.empty());
    }
    // There is one statistics entry per series column: the row number and the two table columns.
    EXPECT_EQ(got.data.x_stats.size(), 3u);
    EXPECT_FALSE(got.data.hash.empty());
}

TEST(Text_table, PartlyEmptyRowsStayAndShortColumnsReadAsEmptyCells) {
    const math::text_table table = {
        {"", "a", "", "1", "2"},
        {"", "b", "5"},  // ends after row 2
    };
    const math::Text_table_data got = math::data_from_text_table(table);
    ASSERT_EQ(got.data.series.size(), 1u);
    const auto& s = got.data.series[0];
    EXPECT_EQ(column(s, 0), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(std::isnan(s.x[1][0]));
    EXPECT_EQ(s.x[1][1], 1);
    EXPECT_EQ(s.x[2][0], 5);
    EXPECT_TRUE(std::isnan(s.x[2][1]));
    EXPECT_TRUE(std::isnan(s.x[2][2]));
}

TEST(Text_table, LeadingAndTrailingEmptyRowsMakeNoSeries) {
    const math::text_table table = {{"", "a", "", "", "7", "", ""}};
    const math::Text_table_data got = math::data_from_text_table(table);
    ASSERT_EQ(got.data.series.size(), 1u);
    EXPECT_EQ(column(got.data.series[0], 0), (std::vector<double>{3}));
    EXPECT_EQ(column(got.data.series[0], 1), (std::vector<double>{7}));
}

TEST(Text_table, TablesWithoutRowsOrColumnsGiveNoSeries) {
    for (const math::text_table& table : {math::text_table{}, math::text_table{{"label", "a"}}, math::text_table{{}}}) {
        const math::Text_table_data got = math::data_from_text_table(table);
        EXPECT_TRUE(got.data.series.empty());
        EXPECT_EQ(got.names.size(), table.size() + 1);
        EXPECT_EQ(got.names.front(), "<row>");
    }
    // A column too short to hold a name gets an empty one.
    EXPECT_EQ(math::data_from_text_table({{"label"}}).names, (std::vector<std::string>{"<row>", ""}));
}

}  // namespace
