/*
 * Checks the plain records a client exchanges: when a data_set counts as valid and which error
 * text a client gets for it, how float_matrix checks and lays out its values, the defaults and
 * bounds of search_options, and how solution_score weighs error against complexity. The
 * table-driven tests start each case from one valid record, apply a single change and compare
 * is_valid with the expected verdict. SCOPED_TRACE names the case that failed.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glimra/data_set.hpp"
#include "glimra/search_options.hpp"
#include "glimra/solution_info.hpp"

namespace {

// 3 rows, 2 columns, no ids, times, weights or outputs.
glimra::data_set three_by_two() {
    glimra::data_set d;
    // Six values fill three rows of two columns, and the symbol list below gives one name per
    // column, so the unchanged record is valid.
    d.X_ = glimra::float_matrix(3, 2, {1, 2, 3, 4, 5, 6});
    d.X_symbols_ = {"a", "b"};
    return d;
}

// Each list beside X_ must hold one entry per row (ids, times, weights, outputs) or one per column
// (names), while an empty list passes, as the unchanged base shows. Outputs and their names must
// come together, and zero rows or zero columns fail even when everything else matches.
TEST(Data_set, ValidityNeedsRowsColumnsAndOneEntryPerRowAndColumn) {
    EXPECT_TRUE(three_by_two().is_valid());
    const struct {
        const char* what;
        std::function<void(glimra::data_set&)> change;
        bool valid;
    } cases[] = {
        {"three names for two columns", [](auto& d) { d.X_symbols_.push_back("c"); }, false},
        {"one name for two columns", [](auto& d) { d.X_symbols_.pop_back(); }, false},
        {"ids for every row", [](auto& d) { d.r_ = {1, 2, 3}; }, true},
        {"ids for two of three rows", [](auto& d) { d.r_ = {1, 2}; }, false},
        {"times for every row", [](auto& d) { d.t_ = {0, 1, 2}; }, true},
        {"a time too many", [](auto& d) { d.t_ = {0, 1, 2, 3}; }, false},
        {"weights for one row", [](auto& d) { d.w_ = {1}; }, false},
        {"an output per row", [](auto& d) { d.Y_ = glimra::float_matrix(3, 1); d.Y_symbols_ = {"y"}; }, true},
        {"an output without a name", [](auto& d) { d.Y_ = glimra::float_matrix(3, 1); }, false},
        {"an output name without outputs", [](auto& d) { d.Y_symbols_ = {"y"}; }, false},
        {"outputs for two rows", [](auto& d) { d.Y_ = glimra::float_matrix(2, 1); d.Y_symbols_ = {"y"}; }, false},
        {"no rows", [](auto& d) { d.X_ = glimra::float_matrix(0, 2); }, false},
        {"no columns", [](auto& d) { d.X_ = glimra::float_matrix(3, 0); d.X_symbols_.clear(); }, false},
    };
    // Every case starts from a fresh copy, so changes never pile up and only the one mismatch
    // under test decides the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        glimra::data_set d = three_by_two();
        c.change(d);
        EXPECT_EQ(d.is_valid(), c.valid);
    }
}

// The checks run from size to consistency: with no rows the text is "Data set too small" whatever
// else is wrong, with rows but no columns it is "Too few variables", and only a table of sensible
// size gets the generic invalidity text.
TEST(Data_set, ErrorTextsForClientsGoFromSizeToConsistency) {
    glimra::data_set d = three_by_two();
    EXPECT_EQ(glimra::data_set_error(d), "");
    // One time for three rows makes a well-sized but inconsistent table.
    d.t_ = {1};
    EXPECT_EQ(glimra::data_set_error(d), "Data set is invalid");
    // The time mismatch is still there and X_symbols_ still holds two names, yet the missing
    // columns decide the message.
    d.X_ = glimra::float_matrix(3, 0);
    EXPECT_EQ(glimra::data_set_error(d), "Too few variables");
    // A default matrix has no rows, which outranks both earlier faults.
    d.X_ = glimra::float_matrix();
    EXPECT_EQ(glimra::data_set_error(d), "Data set too small");
    EXPECT_EQ(glimra::data_set_error(glimra::data_set{}), "Data set too small");
}

TEST(Float_matrix, ValuesMustFillTheShape) {
    // Three values cannot fill a 2x2 shape and one value cannot fill an empty one, while zero
    // columns take an empty list whatever the row count.
    EXPECT_THROW(glimra::float_matrix(2, 2, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(glimra::float_matrix(0, 0, {1}), std::invalid_argument);
    EXPECT_NO_THROW(glimra::float_matrix(5, 0, {}));
    // Row 1, column 0 of a 2x3 matrix is position 1*3 + 0 = 3 in the list, whose value is 4.
    const glimra::float_matrix m(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(m(1, 0), 4);  // row after row
}

// Building from a relationship string fills every other field with the defaults checked below, and
// the result already passes is_valid.
TEST(Search_options, FreshRecordHoldsTheDefaultsAndIsValid) {
    const glimra::search_options o("0=f(x0)");
    EXPECT_EQ(o.search_relationship_, "0=f(x0)");
    EXPECT_EQ(o.building_blocks_,
              (std::vector<std::string>{"1.23", "a", "a+b", "a-b", "a*b", "a/b", "sin(a)", "cos(a)"}));
    EXPECT_EQ(o.normalize_fitness_by_, 1.0f);
    EXPECT_EQ(o.fitness_metric_, 0);
    EXPECT_EQ(o.solution_population_size_, 64);
    EXPECT_EQ(o.predictor_population_size_, 8);
    EXPECT_EQ(o.trainer_population_size_, 8);
    EXPECT_EQ(o.solution_crossover_probability_, 0.7f);
    EXPECT_EQ(o.solution_mutation_probability_, 0.03f);
    EXPECT_EQ(o.predictor_crossover_probability_, 0.5f);
    EXPECT_EQ(o.predictor_mutation_probability_, 0.06f);
    EXPECT_EQ(o.implicit_derivative_dependencies_, "");
    EXPECT_EQ(o.max_delays_per_variable_, 0);
    EXPECT_EQ(o.max_history_fraction_, 0.5f);
    EXPECT_EQ(o.min_implicit_variables_used_, 2);
    EXPECT_TRUE(o.is_valid());
    EXPECT_FALSE(glimra::search_options().is_valid());  // no relationship
}

// The cases fix the edges: fitness metric 0 to 15, five solutions but not four, four predictors
// refused, at least one trainer, and no negative delay or implicit-variable counts. History
// fractions of 0 and 1 and a crossover probability of 1 pass, while 1.5, 1.01, -0.1 and NaN fail.
// Metric 10 also needs implicit_derivative_dependencies_ to be non-empty, and
// normalize_fitness_by_ is not range-checked at all.
TEST(Search_options, ValidityBounds) {
    // NaN fails every comparison, so the NaN cases show the bounds reject it and do not merely
    // catch values above or below the range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        std::function<void(glimra::search_options&)> change;
        bool valid;
    } cases[] = {
        {"metric 16", [](auto& o) { o.fitness_metric_ = 16; }, false},
        {"metric 15", [](auto& o) { o.fitness_metric_ = 15; }, true},
        {"metric -1", [](auto& o) { o.fitness_metric_ = -1; }, false},
        {"no building blocks", [](auto& o) { o.building_blocks_.clear(); }, false},
        {"no relationship", [](auto& o) { o.search_relationship_.clear(); }, false},
        {"4 solutions", [](auto& o) { o.solution_population_size_ = 4; }, false},
        {"5 solutions", [](auto& o) { o.solution_population_size_ = 5; }, true},
        {"4 predictors", [](auto& o) { o.predictor_population_size_ = 4; }, false},
        {"0 trainers", [](auto& o) { o.trainer_population_size_ = 0; }, false},
        {"1 trainer", [](auto& o) { o.trainer_population_size_ = 1; }, true},
        {"history fraction 1.5", [](auto& o) { o.max_history_fraction_ = 1.5f; }, false},
        {"history fraction 1", [](auto& o) { o.max_history_fraction_ = 1.0f; }, true},
        {"history fraction 0", [](auto& o) { o.max_history_fraction_ = 0.0f; }, true},
        {"history fraction NaN", [nan](auto& o) { o.max_history_fraction_ = nan; }, false},
        {"crossover 1", [](auto& o) { o.solution_crossover_probability_ = 1.0f; }, true},
        {"crossover NaN", [nan](auto& o) { o.solution_crossover_probability_ = nan; }, false},
        {"mutation -0.1", [](auto& o) { o.solution_mutation_probability_ = -0.1f; }, false},
        {"predictor crossover 1.01", [](auto& o) { o.predictor_crossover_probability_ = 1.01f; }, false},
        {"predictor mutation NaN", [nan](auto& o) { o.predictor_mutation_probability_ = nan; }, false},
        {"metric 10 without dependencies", [](auto& o) { o.fitness_metric_ = 10; }, false},
        {"metric 10 with dependencies",
         [](auto& o) { o.fitness_metric_ = 10; o.implicit_derivative_dependencies_ = "x"; }, true},
        {"negative delays", [](auto& o) { o.max_delays_per_variable_ = -1; }, false},
        {"negative implicit variables", [](auto& o) { o.min_implicit_variables_used_ = -1; }, false},
        {"NaN normalisation is not checked", [nan](auto& o) { o.normalize_fitness_by_ = nan; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a valid record with default fields, so only the change decides the
        // verdict.
        glimra::search_options o("y=f(x)");
        c.change(o);
        EXPECT_EQ(o.is_valid(), c.valid);
    }
    // Both boundary values at once, to show the lowest solution count and the top history fraction
    // are also accepted together.
    glimra::search_options both("y=f(x)");
    both.solution_population_size_ = 5;
    both.max_history_fraction_ = 1.0f;
    EXPECT_TRUE(both.is_valid());
}

// The assertions fix the score as -2 times complexity minus the row count times the log of the
// absolute error, with the error floored at 1e-15. For complexity 3, error 1 and 10 rows that
// gives -6 - 10*log(1) = -6. Lower error and lower complexity both raise the score.
TEST(Solution_score, GrowsAsErrorAndComplexityFall) {
    const float zero_error = -2.0f * 7 - 100 * std::log(1e-15f);
    EXPECT_EQ(glimra::solution_score(7, 0, 100), zero_error);
    // 1e-20 lies below the floor, so it scores as an exact fit.
    EXPECT_EQ(glimra::solution_score(7, 1e-20f, 100), zero_error);
    // Only the size of the error counts, not its sign.
    EXPECT_EQ(glimra::solution_score(7, -0.5f, 100), glimra::solution_score(7, 0.5f, 100));
    EXPECT_EQ(glimra::solution_score(3, 1, 10), -6.0f);
    EXPECT_GT(glimra::solution_score(3, 0.1f, 10), glimra::solution_score(3, 0.2f, 10));
    EXPECT_GT(glimra::solution_score(3, 0.1f, 10), glimra::solution_score(4, 0.1f, 10));
    // A NaN error gives a NaN score, and an infinite error gives -10*infinity, that is -infinity.
    EXPECT_TRUE(std::isnan(glimra::solution_score(3, NAN, 10)));
    EXPECT_EQ(glimra::solution_score(3, INFINITY, 10), -INFINITY);
}

}  // namespace
