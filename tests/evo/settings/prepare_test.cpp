/*
 * Tests of Settings::prepare and of the settings built from it. Each test builds Settings through
 * the fixture's make and switches on an option in variable_options, where index 1 is the first
 * named column and 2 the second. It then calls prepare and checks the columns of working_data, the
 * counts in the returned Preparation or the effective normalisation values that were recorded. The
 * received data in s.data keep every row and value while working_data holds the prepared copy. The
 * first flag of prepare skips the cleaning and the second turns normalisation on. Later tests go
 * through set_target, make_report_settings and make_search_settings to check that the report
 * target undoes normalisation and that derivative columns reach the search form.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/settings/computed_var_creator.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/printer.hpp"
#include "settings_fixture.hpp"

namespace {

using evo::Missing_method;
using evo::Settings;
using settings_test::column;
using settings_test::formula;
using settings_test::make;
using settings_test::Hostile_case;
using settings_test::hostile;
using settings_test::hostile_cases;

// Marks gaps in the input and positions where a NaN result is expected.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double pi_ = 3.14159265358979323846;

// EXPECT_NEAR cannot match NaN with NaN, so a NaN in want is checked with isnan instead; the
// ASSERT on sizes stops the loop before it indexes past a shorter vector.
void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
        else
            EXPECT_NEAR(got[i], want[i], 1e-12) << "at " << i;
    }
}

TEST(Prepare, OutliersBeyondTheFactorTimesTheSpreadAreRemoved) {
    // Finite values sorted: -5 8 8 10 10 12 12 30, so the interquartile mean
    // is 10 and the range 4; factor 2 keeps 2 .. 18. NaN is never an outlier.
    Settings s = make({"x", "y"}, {{{10, -5, 8, 30, 12, nan_, 10, 8, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}});
    // Only x has the outlier rule; y counts 1 to 9, so it shows which rows survive: the rows
    // holding -5 and 30 (y = 2 and 4) are dropped.
    s.variable_options[1].outliers = true;
    const evo::Preparation p = s.prepare(false, true);
    EXPECT_EQ(p.received_rows, 9);
    // Two outliers out of nine received rows leave seven.
    EXPECT_EQ(p.outlier_rows, 2);
    EXPECT_EQ(p.rows, 7);
    expect_values(column(s.working_data, 2), {1, 3, 5, 6, 7, 8, 9});
    expect_values(column(s.working_data, 1), {10, 8, 12, nan_, 10, 8, 12});
    // The data as received keeps every row.
    EXPECT_EQ(s.data.rows(), 9);

    // skip_cleaning leaves them; a factor that is not a positive number too.
    EXPECT_EQ(s.prepare(true, true).rows, 9);
    // Zero, a negative factor and NaN each switch the rule off, so all 9 rows stay.
    for (double factor : {0.0, -1.0, nan_}) {
        s.variable_options[1].outliers_factor = factor;
        EXPECT_EQ(s.prepare(false, true).rows, 9);
    }
}

TEST(Prepare, FiltersRemoveRowsAndSeriesLeftEmpty) {
    // Three series of 4, 2 and 2 rows; the second series has no value above 2.
    Settings s = make({"x"}, {{{1, 5, 2, 7}}, {{0, 1}}, {{9, nan_}}});
    s.variable_options[1].filter = true;
    s.variable_options[1].filter_expression = "x - 2";
    const evo::Preparation p = s.prepare(false, true);
    // Kept where x - 2 > 0: 5, 7 and 9; NaN counts as not holding.
    EXPECT_EQ(p.filtered_rows, 5);
    // Series 1 lost all its rows, so it is counted here and dropped, leaving two series.
    EXPECT_EQ(p.filtered_series, 1);
    ASSERT_EQ(s.working_data.series.size(), 2u);
    expect_values(column(s.working_data, 1), {5, 7, 9});
    expect_values(column(s.working_data, 0), {2, 4, 9});

    // The default filter "1" is a constant and removes nothing.
    s.variable_options[1].filter_expression = "1";
    // 4 + 2 + 2 rows come through when nothing is filtered.
    EXPECT_EQ(s.prepare(false, true).rows, 8);
}

TEST(Prepare, AFilterThatRemovesEverythingLeavesACountToCheck) {
    Settings s = make({"x"}, {{{1, 2}}, {{0}}});
    s.variable_options[1].filter = true;
    // No x exceeds 5, so every row and with it every series goes.
    s.variable_options[1].filter_expression = "x > 5";
    const evo::Preparation p = s.prepare(false, true);
    // empty() reports the emptied data, so a caller can check it after prepare.
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.rows, 0);
    EXPECT_TRUE(s.working_data.series.empty());
    EXPECT_EQ(s.training_data.rows(), 0);
    // An outlier rule cannot empty the data, but no data at all is empty too.
    Settings none;
    // A default Settings has no data, and prepare reports it as empty too.
    EXPECT_TRUE(none.prepare(false, true).empty());
}

/// Column a has gaps at the start, in the middle and at the end; b is 1..7
/// and describes the rows for most_similar and linear_model.
Settings gaps() {
    // In 1-based rows, a has gaps at rows 1, 3, 4 and 7 and values 2, 5 and 6 at rows 2, 5 and 6.
    return make({"a", "b"}, {{{nan_, 2, nan_, nan_, 5, 6, nan_}, {1, 2, 3, 4, 5, 6, 7}}});
}

TEST(Prepare, EachMissingValueMethodFillsTheGapsAsDefined) {
    const struct {
        Missing_method method;
        // Expected column a after prepare with the given method.
        std::vector<double> want;
    } cases[] = {
        {Missing_method::ignore_row, {2, 5, 6}},
        {Missing_method::interpolate, {nan_, 2, 3, 4, 5, 6, nan_}},
        // Nearest by b: rows 1, 3 take 2 (b = 2), row 4 takes 5 (b = 5), row 7 takes 6.
        {Missing_method::most_similar, {2, 2, 2, 5, 5, 6, 6}},
        // Interquartile mean of 2, 5, 6: the values at positions 0 and 1.
        {Missing_method::column_mean, {3.5, 2, 3.5, 3.5, 5, 6, 3.5}},
        {Missing_method::column_median, {5, 2, 5, 5, 5, 6, 5}},
        {Missing_method::set_zero, {0, 2, 0, 0, 5, 6, 0}},
        {Missing_method::previous_row, {nan_, 2, 2, 2, 5, 6, 6}},
        // a = b on the known rows.
        {Missing_method::linear_model, {1, 2, 3, 4, 5, 6, 7}},
        {Missing_method::keep_nans, {nan_, 2, nan_, nan_, 5, 6, nan_}},
        {static_cast<Missing_method>(42), {nan_, 2, nan_, nan_, 5, 6, nan_}},
    };
    for (const auto& c : cases) {
        // Names the method in any failure message, since all cases share one loop.
        SCOPED_TRACE(evo::missing_method_name(c.method));
        Settings s = gaps();
        s.variable_options[1].missing = true;
        s.variable_options[1].missing_method = c.method;
        const evo::Preparation p = s.prepare(false, true);
        expect_values(column(s.working_data, 1), c.want);
        // Only ignore_row removes rows, here the four with gaps.
        EXPECT_EQ(p.missing_value_rows, c.method == Missing_method::ignore_row ? 4 : 0);
        // Skipping the cleaning keeps the gaps.
        s.prepare(true, true);
        // prepare rebuilds working_data from the received data, so an earlier filled run leaves no
        // trace.
        expect_values(column(s.working_data, 1), {nan_, 2, nan_, nan_, 5, 6, nan_});
    }
}

TEST(Prepare, HostileDataNeverMakeAStepFail) {
    // Each fixture case is tried with the integers 0 to 9 as methods, with and without every
    // option on; the only check is that nothing throws.
    for (const Hostile_case& c : hostile_cases())
        for (int m = 0; m <= 9; ++m)
            for (const bool everything : {false, true}) {
                const auto method = static_cast<Missing_method>(m);
                SCOPED_TRACE(std::string(c.what) + ", " + evo::missing_method_name(method) +
                             (everything ? ", every option" : ""));
                Settings s = hostile(c, method, everything);
                EXPECT_NO_THROW(s.prepare(false, true));
                EXPECT_NO_THROW(s.make_report_settings());
            }
}

TEST(Prepare, ALinearModelThatCannotBeSolvedLeavesTheValuesMissing) {
    Settings s = hostile(hostile_cases()[0], Missing_method::linear_model, false);
    s.prepare(false, true);
    // The fixture's first case has a gap at row 3 that the model cannot fill, so it stays NaN.
    expect_values(column(s.working_data, 1), {1, 2, nan_, 4});
    // The same gap with solvable numbers is filled: a = b there.
    s = make({"a", "b"}, {{{1, 2, nan_, 4}, {1, 2, 3, 4}}});
    s.variable_options[1].missing = true;
    s.variable_options[1].missing_method = Missing_method::linear_model;
    s.prepare(false, true);
    expect_values(column(s.working_data, 1), {1, 2, 3, 4});
    // Model columns equal to the target: the minimum-norm solution splits
    // the weight between them and still predicts b.
    s = hostile(hostile_cases()[3], Missing_method::linear_model, false);
    s.prepare(false, true);
    const std::vector<double> a = column(s.working_data, 1);
    ASSERT_EQ(a.size(), 4u);
    // With the fixture's fourth case the fitted model predicts 5 at row 3.
    EXPECT_NEAR(a[2], 5, 1e-9);
}

TEST(Prepare, IgnoreRowKeepsTheRowsBeforeTheHistoryDepth) {
    Settings s = gaps();
    s.variable_options[1].missing = true;
    // missing_method stays at its default, which the result shows removes rows.
    s.context.max_history_offset = 3;
    s.prepare(false, true);
    // The first three rows are kept with their gaps; rows 4 and 7 are removed, leaving 5 rows.
    expect_values(column(s.working_data, 1), {nan_, 2, nan_, 5, 6});
}

TEST(Prepare, MissingValueMethodsWorkWithinEachSeries) {
    // Two series: {1, NaN} and {NaN, 4, NaN, 8}.
    Settings s = make({"a"}, {{{1, nan_}}, {{nan_, 4, nan_, 8}}});
    s.variable_options[1].missing = true;
    s.variable_options[1].missing_method = Missing_method::previous_row;
    s.prepare(false, true);
    // Series 1's leading gap does not take series 0's last value 1.
    expect_values(column(s.working_data, 1), {1, 1, nan_, 4, 4, 8});
    s.variable_options[1].missing_method = Missing_method::interpolate;
    s.prepare(false, true);
    // Series 0's trailing gap has no right neighbour, and series 1's leading gap has no left one.
    expect_values(column(s.working_data, 1), {1, nan_, nan_, 4, 6, 8});
}

TEST(Prepare, AColumnTheTargetUsesIsFilledWithTheInterquartileMean) {
    Settings s = make({"a", "y"}, {{{1, 2, 3, 100, nan_}, {1, 1, 1, 1, 1}}});
    // The target reads a, so a's gap is filled without the missing option on.
    s.target = formula(s, "y = f(a)");
    s.prepare(false, true);
    // Interquartile mean of 1, 2, 3 and 100: (2 + 3) / 2 = 2.5, so the outlier 100 does not pull
    // the fill.
    expect_values(column(s.working_data, 1), {1, 2, 3, 100, 2.5});
    // A column nothing refers to keeps its gap.
    s.target = formula(s, "y = f(y)");
    s.prepare(false, true);
    expect_values(column(s.working_data, 1), {1, 2, 3, 100, nan_});
}

TEST(Prepare, WeightsComeFromTheWeightExpression) {
    Settings s = make({"x", "y"}, {{{5, -1, nan_, 3}, {1, 1, 1, 1}}, {{4}, {1}}});
    // Weights are x - 2 per row: 3, -3, NaN, 1 in series 0 and 2 in series 1.
    s.set_weight_expression("x - 2");
    s.prepare(false, true);
    std::vector<double> w;
    for (const auto& series : s.working_data.series)
        for (int r = 0; r < series.rows(); ++r) w.push_back(series.w[r]);
    // -3 becomes 0, NaN becomes 1.
    expect_values(w, {3, 0, 1, 1, 2});
    // Weights are set only on working_data; the received series have none.
    EXPECT_TRUE(s.data.series[0].w.empty());

    // A constant, an empty text, an aggregate and an unknown name each leave every weight at 1.
    for (const std::string text : {"5", "", "mean(x)", "no such thing"}) {
        s.set_weight_expression(text);
        s.prepare(false, true);
        for (const auto& series : s.working_data.series)
            for (int r = 0; r < series.rows(); ++r) EXPECT_EQ(series.w[r], 1.0) << text;
    }
}

TEST(Prepare, NormalisationRecordsWhatItApplied) {
    const struct {
        std::string offset, scale;
        double want_offset, want_scale;
        std::vector<double> want;
    } cases[] = {
        {"mean(x)", "2", 3, 2, {-1, -0.5, 0, 0.5, 1}},
        {"<none>", "4", nan_, 4, {0.25, 0.5, 0.75, 1, 1.25}},
        {"1", "<none>", 1, nan_, {0, 1, 2, 3, 4}},
        // A zero scale is recorded but not divided by.
        {"1", "x - x", 1, 0, {0, 1, 2, 3, 4}},
        // Nothing usable: the column stays and the record says so.
        {"<none>", "log(-1)", nan_, nan_, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset + " / " + c.scale);
        Settings s = make({"x", "y"}, {{{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}});
        s.variable_options[1].normalized = true;
        s.variable_options[1].normalized_offset = c.offset;
        s.variable_options[1].normalized_scale = c.scale;
        // Column 2 is not normalised; the 7 shows that prepare resets its record to 0 when it
        // normalises.
        s.variable_options[2].normalized_offset_effective = 7;  // reset for every column
        s.prepare(false, true);
        expect_values(column(s.working_data, 1), c.want);
        expect_values({s.variable_options[1].normalized_offset_effective}, {c.want_offset});
        expect_values({s.variable_options[1].normalized_scale_effective}, {c.want_scale});
        EXPECT_EQ(s.variable_options[2].normalized_offset_effective, 0);
        // Without normalize nothing changes and nothing is recorded.
        s.variable_options[2].normalized_offset_effective = 7;
        // With normalise off, the preset 7 survives and column 1 keeps its raw values.
        s.prepare(false, false);
        expect_values(column(s.working_data, 1), {1, 2, 3, 4, 5});
        EXPECT_EQ(s.variable_options[2].normalized_offset_effective, 7);
    }
}

TEST(Prepare, OffsetsAreReadBeforeAnyColumnChanges) {
    // y's offset reads x's mean, which must be that of the raw x.
    Settings s = make({"x", "y"}, {{{1, 2, 3}, {10, 20, 30}}});
    for (int i : {1, 2}) {
        s.variable_options[static_cast<std::size_t>(i)].normalized = true;
        s.variable_options[static_cast<std::size_t>(i)].normalized_offset = "mean(x)";
    }
    s.prepare(false, true);
    // x's mean is 2, so x becomes -1, 0, 1.
    expect_values(column(s.working_data, 1), {-1, 0, 1});
    // y minus 2 gives 8, 18, 28; had x been normalised first, its mean would read 0 and y would
    // not move.
    expect_values(column(s.working_data, 2), {8, 18, 28});
}

TEST(Prepare, DenormalisingTheTargetUndoesTheNormalisation) {
    Settings s = make({"x", "y"}, {{{1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}}});
    for (int i : {1, 2}) {
        auto& o = s.variable_options[static_cast<std::size_t>(i)];
        o.normalized = true;
        // x is shifted by its mean only, while y is offset by 2 and scaled by 4.
        o.normalized_offset = i == 1 ? "mean(x)" : "2";
        o.normalized_scale = i == 1 ? "<none>" : "4";
    }
    s.set_target(formula(s, "y = f(x)"), true);
    auto report = s.make_report_settings();
    // x's normalisation is written into f's argument, and y's is undone on f: times 4, plus 2.
    EXPECT_EQ(math::print_plain(report->target, report->context, "%.10g"), "y = f(x - mean(x))*4 + 2");
    // The report data are the data as received.
    expect_values(column(report->working_data, 1), {1, 2, 3, 4, 5});

    // On the left alone, and with nothing usable on the left.
    s.variable_options[1].normalized = false;
    s.set_target(formula(s, "y = f(x)"), true);
    EXPECT_EQ(math::print_plain(s.make_report_settings()->target, s.context, "%.10g"), "y = f(x)*4 + 2");
    // log(-1) is NaN, so y is not undone even with a usable scale of 1.
    s.variable_options[2].normalized_offset = "log(-1)";
    s.variable_options[2].normalized_scale = "1";
    s.set_target(formula(s, "y = f(x)"), true);
    EXPECT_EQ(math::print_plain(s.make_report_settings()->target, s.context, "%.10g"), "y = f(x)");
}

TEST(Prepare, NormalisationReadsTheFirstRowThereIs) {
    // Series 0 loses both its rows as outliers; the offset and scale are
    // read on the first row of series 1.
    std::vector<double> x, y;
    for (int i = 1; i <= 8; ++i) {
        x.push_back(i);
        y.push_back(2 * i);
    }
    // Series 0 holds x = 100 and 101, which the outlier rule drops against x = 1 to 8 in series 1.
    Settings s = make({"x", "y"}, {{{100, 101}, {1, 1}}, {x, y}});
    auto& o = s.variable_options[1];
    o.outliers = true;
    o.normalized = true;
    o.normalized_offset = "mean(x)";
    o.normalized_scale = "std(x)";
    s.set_target(formula(s, "y = f(x)"), true);
    EXPECT_EQ(s.working_data.series.front().rows(), 0);
    // Mean of 1 to 8 is 4.5, and the population variance is (64 - 1) / 12 = 5.25.
    EXPECT_EQ(o.normalized_offset_effective, 4.5);
    EXPECT_NEAR(o.normalized_scale_effective, std::sqrt(5.25), 1e-12);
    std::vector<double> normalised = column(s.working_data, 1);
    ASSERT_EQ(normalised.size(), 8u);
    // The first row, x = 1, becomes (1 - 4.5) / sqrt(5.25).
    EXPECT_NEAR(normalised.front(), -3.5 / std::sqrt(5.25), 1e-12);
    EXPECT_EQ(math::print_plain(s.make_report_settings()->target, s.context, "%.10g"),
              "y = f((x - mean(x))/std(x))");
}

TEST(Prepare, AColumnLeftUnnormalisedIsNotDenormalised) {
    // Both formulas read the data and come out NaN: the column is left as it
    // is, and so is every x of the target.
    for (const bool on_the_left : {false, true}) {
        SCOPED_TRACE(on_the_left);
        Settings s = make({"x", "y"}, {{{1, 2, 3, 4}, {2, 4, 6, 8}}});
        // on_the_left puts the failing formulas on y; otherwise they are on x.
        auto& o = s.variable_options[on_the_left ? 2 : 1];
        o.normalized = true;
        // mean(x) is at most 5 here, so both logs take a negative argument and give NaN.
        o.normalized_offset = "log(mean(x) - 1000)";
        o.normalized_scale = "log(-std(x))";
        s.set_target(formula(s, "y = f(x)"), true);
        expect_values(column(s.working_data, 1), {1, 2, 3, 4});
        expect_values(column(s.working_data, 2), {2, 4, 6, 8});
        EXPECT_TRUE(std::isnan(o.normalized_offset_effective));
        EXPECT_TRUE(std::isnan(o.normalized_scale_effective));
        // Neither side is rewritten, since nothing was applied.
        EXPECT_EQ(math::print_plain(s.make_report_settings()->target, s.context, "%.10g"), "y = f(x)");
    }
}

TEST(Prepare, DenormalisingATargetWithoutANormalisedLeftSide) {
    Settings s = make({"x", "y"}, {{{1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}}});
    auto& o = s.variable_options[1];
    o.normalized = true;
    o.normalized_offset = "3";
    o.normalized_scale = "2";
    // y is only on the right side, so only f's argument carries x's normalisation.
    s.set_target(formula(s, "f(x) = y"), true);
    EXPECT_EQ(math::print_plain(s.make_report_settings()->target, s.context, "%.10g"), "f((x - 3)/2) = y");
}

TEST(Prepare, SmoothingBringsANoisySineCloserToTheCleanOne) {
    std::vector<double> noisy, clean;
    for (int i = 0; i < 300; ++i) {
        const double t = i * 0.03;
        clean.push_back(std::sin(t));
        // Deterministic noise of amplitude at most 0.2 from a product of fast sines and cosines.
        noisy.push_back(std::sin(t) + 0.2 * std::sin(i * 12.9898) * std::cos(i * 78.233));
    }
    Settings s = make({"y"}, {{noisy}});
    s.variable_options[1].smooth = true;
    s.prepare(false, true);
    const std::vector<double> smoothed = column(s.working_data, 1);
    double before = 0, after = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        before += std::fabs(noisy[i] - clean[i]);
        after += std::fabs(smoothed[i] - clean[i]);
    }
    // Smoothing must at least halve the summed absolute error against the clean sine.
    EXPECT_LT(after, before / 2);
    // The received data keep their noise.
    expect_values(column(s.data, 1), noisy);
}

TEST(Prepare, DerivativeColumnOfASineIsItsCosine) {
    std::vector<double> t, y;
    for (int i = 0; i < 200; ++i) {
        // 200 samples over one period, so t steps by 2π/199.
        t.push_back(2 * pi_ * i / 199);
        y.push_back(std::sin(t.back()));
    }
    Settings s = make({"t", "y"}, {{t, y}});
    s.prepare(false, true);
    math::Expression target = formula(s, "D(y, t) = f(t)");
    // Applied as a mutator, the creator appends a computed column for D(y, t) after t and y, at
    // index 3.
    evo::Computed_var_creator creator(s.context, s.data, s.working_data, false);
    math::apply_mutator(target, creator);
    ASSERT_EQ(s.context.variable_names.back(), "(D(y, t))");
    const std::vector<double> d = column(s.working_data, 3);
    // Ten rows at each end are skipped; the check uses a tolerance of 1e-3.
    for (int i = 10; i < 190; ++i) EXPECT_NEAR(d[static_cast<std::size_t>(i)], std::cos(t[static_cast<std::size_t>(i)]), 1e-3) << i;
}

TEST(Prepare, TheSearchFormCarriesTheDerivativeColumn) {
    std::vector<double> t, y, z;
    for (int i = 0; i < 200; ++i) {
        t.push_back(2 * pi_ * i / 199);
        y.push_back(std::sin(t.back()));
        // z is a constant column the target never uses.
        z.push_back(1);
    }
    Settings s = make({"t", "y", "z"}, {{t, y, z}});
    s.set_target(formula(s, "D(y, t) = f(t)"), true);
    std::vector<std::string> unreplaced;
    const auto search = s.make_search_settings(&unreplaced);
    // Every D term in the target was replaced by a column, so nothing is reported as unreplaced.
    EXPECT_TRUE(unreplaced.empty());
    // The search form keeps only t and the derivative column; y and z are dropped.
    EXPECT_EQ(search->context.variable_names, (std::vector<std::string>{"t", "(D(y, t))"}));
    EXPECT_EQ(math::print_plain(search->target, search->context, "%.10g"), "(D(y, t)) = f(t)");
    // The derivative sits at index 1 of the search data, right after t.
    const std::vector<double> d = column(search->working_data, 1);
    for (int i = 10; i < 190; ++i) EXPECT_NEAR(d[static_cast<std::size_t>(i)], std::cos(t[static_cast<std::size_t>(i)]), 1e-3);
}

}  // namespace
