/*
 * Checks Settings::set_data, which turns a table given as columns of text cells into the variable
 * list, one Variable_options per variable and data series split at empty rows. Unless its flag is
 * set, it then prepares the working and training data. Each test builds a fresh Settings, calls
 * set_data once or twice, and compares names, counts and column values.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/settings/settings.hpp"
#include "settings_fixture.hpp"

namespace {

using evo::Settings;

// Columns of cells: row 0 a label, row 1 the name, then the values.
math::text_table table(const std::vector<std::vector<std::string>>& columns) { return columns; }

TEST(SetData, LaysOutTheTableAsRowNumberAndNamedColumnsAndPrepares) {
    Settings s;
    // Rows 2 and 3 filled, row 4 empty, row 5 filled: two series.
    s.set_data(table({{"", "a", "1", "2", "", "3"}, {"", "b", "0.5", "x", "", "2,5"}}), false);
    EXPECT_EQ(s.context.variable_names, (std::vector<std::string>{"<row>", "a", "b"}));
    EXPECT_EQ(s.context.num_inputs, 3);
    EXPECT_EQ(s.context.allowed_raw_vars, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(s.variable_options.size(), 3u);
    ASSERT_EQ(s.data.series.size(), 2u);
    // The row variable counts the empty row as well: rows 2 and 3 get 1 and 2, the break takes 3,
    // and row 5 gets 4.
    EXPECT_EQ(settings_test::column(s.data, 0), (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(settings_test::column(s.data, 1), (std::vector<double>{1, 2, 3}));
    const std::vector<double> b = settings_test::column(s.data, 2);
    EXPECT_EQ(b[0], 0.5);
    EXPECT_TRUE(std::isnan(b[1]));  // not a number
    EXPECT_EQ(b[2], 2.5);           // a decimal comma reads too
    // Prepared: the working data and the split exist.
    EXPECT_EQ(s.working_data.rows(), 3);
    EXPECT_EQ(s.training_data.columns(), 3);
}

TEST(SetData, ReplacesThePreviousTableKeepingTheOptionsOfPositionsThatRemain) {
    Settings s;
    s.set_data(table({{"", "a", "1"}, {"", "b", "2"}, {"", "c", "3"}}), false);
    s.variable_options[1].normalized = true;
    s.variable_options[1].normalized_offset = "1";
    // The second table has one named column where the first had three, so the option list shrinks
    // to two entries by position rather than by name.
    s.set_data(table({{"", "p", "5", "7"}}), false);
    EXPECT_EQ(s.context.variable_names, (std::vector<std::string>{"<row>", "p"}));
    EXPECT_EQ(s.context.num_inputs, 2);
    EXPECT_EQ(s.context.allowed_raw_vars, (std::vector<std::int32_t>{0, 1}));
    ASSERT_EQ(s.variable_options.size(), 2u);
    EXPECT_EQ(settings_test::column(s.data, 1), (std::vector<double>{5, 7}));
    // Preparation normalises: the option still at position 1 applies to p.
    EXPECT_EQ(settings_test::column(s.working_data, 1), (std::vector<double>{4, 6}));
    // The offset text "1" is parsed into the effective offset and subtracted, so 5 and 7 become 4
    // and 6.
    EXPECT_EQ(s.variable_options[1].normalized_offset_effective, 1);
}

TEST(SetData, TheFlagSkipsCleaning) {
    std::vector<std::string> cells{"", "v"};
    for (int i = 1; i <= 20; ++i) cells.push_back(std::to_string(i));
    // Twenty ordinary values 1 to 20 followed by 1000, so outlier cleaning on column 1 has exactly
    // one row to drop.
    cells.push_back("1000");
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        Settings s;
        s.variable_options.resize(2);
        s.variable_options[1].outliers = true;
        s.set_data(table({cells}), skip);
        EXPECT_EQ(s.data.rows(), 21);
        // With the flag set, no cleaning happens, so the working data keep all 21 rows; without
        // it, the 1000 row is removed.
        EXPECT_EQ(s.working_data.rows(), skip ? 21 : 20);
    }
}

TEST(SetData, AnEmptyTableLeavesOnlyTheRowNumber) {
    Settings s;
    // With no columns at all, only the row variable is left and there are no rows to prepare.
    s.set_data(math::text_table{}, false);
    EXPECT_EQ(s.context.variable_names, std::vector<std::string>{"<row>"});
    EXPECT_EQ(s.context.num_inputs, 1);
    EXPECT_EQ(s.data.rows(), 0);
    EXPECT_EQ(s.working_data.rows(), 0);
}

}  // namespace
