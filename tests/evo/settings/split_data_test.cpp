/*
 * Tests how Settings splits a data set into training and validation rows, and how deep a history
 * window it sets. Each test builds rows with the fixture's line(), picks a data mode or an
 * override, then calls set_target, which splits as a side effect. prepare(false, true) and
 * split_data re-run the split without a new target. Rows are identified by column 1, which the
 * ordered test shows holds the row index, and row weights are read through weights(). The last
 * test calls target_history_depth directly on parsed and hand-built expressions.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/settings/settings.hpp"
#include "settings_fixture.hpp"

namespace {

using evo::Settings;
using settings_test::column;
using settings_test::formula;
using settings_test::line;

// Flattens the weight of every row across all series in order, taking 1.0 for a series whose w is
// empty, so tests can count or compare weights whether or not weights were stored.
std::vector<double> weights(const math::Data_set& d) {
    std::vector<double> out;
    for (const auto& s : d.series)
        for (int r = 0; r < s.rows(); ++r) out.push_back(s.w.empty() ? 1.0 : s.w[r]);
    return out;
}

// The cases run from small to large: 30 and 49 rows put every row in both subsets, 100 rows trims
// only validation, and 10000 rows yields two disjoint halves of 5000.
TEST(SplitData, AutomaticFractionsFollowTheRowCount) {
    const struct {
        int rows;
        int training, validation;
        bool disjoint;
    } cases[] = {
        {30, 30, 30, false},
        {49, 49, 49, false},
        // f = 0.9 * 10000 / 10100, ceil(89.1) = 90.
        {100, 100, 90, false},
        {10000, 5000, 5000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        Settings s = line(c.rows);
        s.set_target(formula(s, "y = f(x)"), true);
        EXPECT_EQ(s.training_data.rows(), c.training);
        EXPECT_EQ(s.validation_data.rows(), c.validation);
        const auto train = column(s.training_data, 1), valid = column(s.validation_data, 1);
        // std::set removes duplicates and sorts, which std::set_intersection requires of both
        // inputs; an empty intersection means no column-1 value is in both subsets.
        const std::set<double> a(train.begin(), train.end()), b(valid.begin(), valid.end());
        std::vector<double> common;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
        EXPECT_EQ(common.empty(), c.disjoint);
        // The target has no history operator, so the automatic split sets no history depth.
        EXPECT_EQ(s.context.max_history_offset, 0);
        // The same data always split the same way.
        Settings again = line(c.rows);
        again.set_target(formula(again, "y = f(x)"), true);
        EXPECT_EQ(column(again.training_data, 1), train);
    }
}

// Data mode 1 keeps row order: training is the leading two thirds, 300 rows giving 200, and
// validation is every row. Validation weights each of those 200 rows 1/200, so together they count
// as 200 * 1/200 = 1 row, against weight 1 for each of the 100 rows training never saw.
TEST(SplitData, OrderedModeValidatesOnEveryRowAndLightensTheTrainingRows) {
    Settings s = line(300);
    s.set_data_mode(1);
    s.set_target(formula(s, "y = f(x)"), true);
    // t = min(10000/10300, 2/3): the first 200 rows train, in order.
    const auto train = column(s.training_data, 1);
    ASSERT_EQ(train.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(train[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(s.validation_data.rows(), 300);
    const auto w = weights(s.validation_data);
    for (int i = 0; i < 300; ++i) EXPECT_DOUBLE_EQ(w[static_cast<std::size_t>(i)], i < 200 ? 1.0 / 200 : 1.0) << i;
    for (double v : weights(s.training_data)) EXPECT_EQ(v, 1.0);
}

// Data mode 3 with split mode 1 takes the first 30% for training and the last 40% for validation:
// 100 rows give rows 0 to 29 and 60 to 99, and rows 30 to 59 are in neither.
TEST(SplitData, CustomModeTakesTheFractionsAndTheOrder) {
    Settings s = line(100);
    s.set_data_mode(3);
    s.set_data_custom_train_fraction(0.3);
    s.set_data_custom_validation_fraction(0.4);
    s.set_data_custom_split_mode(1);
    s.set_target(formula(s, "y = f(x)"), true);
    const auto train = column(s.training_data, 1), valid = column(s.validation_data, 1);
    ASSERT_EQ(train.size(), 30u);
    ASSERT_EQ(valid.size(), 40u);
    EXPECT_EQ(train.front(), 0);
    EXPECT_EQ(train.back(), 29);
    EXPECT_EQ(valid.front(), 60);
    EXPECT_EQ(valid.back(), 99);
    // Split mode 0 shuffles.
    s.set_data_custom_split_mode(0);
    // prepare(false, true) re-runs the split under the new split mode without setting the target
    // again; the count stays 30, but the shuffled rows differ from the ordered ones.
    s.prepare(false, true);
    EXPECT_EQ(s.training_data.rows(), 30);
    EXPECT_NE(column(s.training_data, 1), train);
}

TEST(SplitData, HistoryKeepsEveryRowAndSetsTheDepth) {
    const struct {
        std::string target;
        int mode;
        double history_fraction;
        int want;
    } cases[] = {
        // Shortest series 40 rows: u = 8, w = min(38, 8) - 1 = 7.
        {"y = f(delay(x, 3))", 0, 0.2, 7},
        {"y = f(delay(delay(x + 1, 6), 5))", 0, 0.2, 11},
        // Mode 2: u = ceil(0.5 * 40) = 20, w = 19.
        {"y = f(sma(x, 2))", 2, 0.5, 19},
        // u = 1 gives w = 1, below the target's own depth 2.
        {"y = f(sma(x, 2))", 2, 0.01, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Builds 100 rows in two series of 60 and 40 rows. The depth is the window taken from the
        // shortest series, raised to the target's own depth when that is larger, as case two shows
        // with 11 over 7.
        Settings s = line(100, {60, 40});
        s.set_data_mode(c.mode);
        s.set_data_custom_history_fraction(c.history_fraction);
        s.set_target(formula(s, c.target), true);
        EXPECT_EQ(s.context.max_history_offset, c.want);
        EXPECT_EQ(s.context.num_raw_variables, 3);
        // Every function's context must carry the same depth as the shared context.
        for (const auto& fc : s.context.function_context) EXPECT_EQ(fc.max_history_offset, c.want);
        // Both subsets hold every row; rows outside a subset weigh 1e-15.
        EXPECT_EQ(s.training_data.rows(), 100);
        EXPECT_EQ(s.validation_data.rows(), 100);
    }
}

// A plain target on 1000 rows drops some validation rows, but split_data(true) forces both subsets
// to hold all 1000 rows and sets a depth of 199.
TEST(SplitData, ForcingOrAFunctionWithHistoryOperatorsKeepsEveryRow) {
    Settings s = line(1000);
    s.set_target(formula(s, "y = f(x)"), true);
    EXPECT_LT(s.validation_data.rows(), 1000);
    s.split_data(true);
    EXPECT_EQ(s.training_data.rows(), 1000);
    EXPECT_EQ(s.validation_data.rows(), 1000);
    EXPECT_EQ(s.context.max_history_offset, 199);
    // Rows outside the training fraction stay in the subset with weight 1e-15 instead of being
    // removed: ceil(1000 * 10000 / 11000) = ceil(909.09) = 910 rows weigh normally, so 90 are
    // light.
    int light = 0;
    for (double w : weights(s.training_data)) light += w == 1e-15;
    EXPECT_EQ(light, 1000 - static_cast<int>(std::ceil(1000 * 10000.0 / 11000)));

    // Enabling delay_raw in the first function is enough to keep every row, even for a target that
    // uses no history operator.
    s.function_options[0].ops[math::op::delay_raw].enabled = true;
    s.set_target(formula(s, "y = f(x)"), true);
    EXPECT_EQ(s.validation_data.rows(), 1000);
}

// An override replaces the computed depth, here 4 over the target's 3, and an override of 0 still
// holds after prepare re-runs the split.
TEST(SplitData, TheOverridePropertyReplacesTheDepth) {
    Settings s = line(100);
    s.set_override_max_history_offset(4);
    s.set_target(formula(s, "y = f(delay(x, 3))"), true);
    EXPECT_EQ(s.context.max_history_offset, 4);
    s.set_override_max_history_offset(0);
    s.prepare(false, true);
    EXPECT_EQ(s.context.max_history_offset, 0);
    // Without keeping every row the depth is 0.
    s.remove_override_max_history_offset();
    s.set_target(formula(s, "y = f(x)"), true);
    EXPECT_EQ(s.context.max_history_offset, 0);
}

// The depth adds the window of each delay or sma along one path from root to leaf and takes the
// largest path: sma(delay(x + 1, 2), 3) gives 2 + 3 = 5, beating delay(y, 4). A negative delay
// counts by its size, and the context's max_history_offset of 100 has no effect on the result.
TEST(TargetHistoryDepth, AddsWindowsAlongEachPathAndTakesTheLargest) {
    Settings s = line(10);
    s.prepare(false, true);
    s.context.max_history_offset = 100;
    const struct {
        std::string text;
        int want;
    } cases[] = {
        {"y = f(x)", 0},
        {"delay(x, 3)", 3},
        {"delay(x + 1, -7)", 7},
        {"delay(delay(x + 1, 6), 5)", 11},
        {"delay(x, 2) + sma(y, 4)", 4},
        {"sma(delay(x + 1, 2), 3) + delay(y, 4)", 5},
        {"y = f(delay(x + delay(y, 2), 1))", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(evo::target_history_depth(formula(s, c.text)), c.want) << c.text;

    // Two nested delays of 2000000000 would sum to 4000000000, past the range of int; the result
    // stops at 2147483646 instead of wrapping.
    math::Expression huge(math::op::delay_expr, math::make_variable(1));
    huge.op.integer = 2000000000;
    math::Expression twice(math::op::delay_expr, huge);
    twice.op.integer = 2000000000;
    EXPECT_EQ(evo::target_history_depth(twice), 2147483646);
}

}  // namespace
