/*
 * Tests glimra::convert_to_settings, which turns a glimra data set and search options into two
 * evo::Settings, one for the search and one for reports, or into an error text with both left
 * empty. The tests check how building blocks become the enabled operators of every target
 * function, and how options map to the metric, data-mode and history settings. They also cover
 * which records and targets are refused and with what message, and how float values pass through
 * text on the way in. table() supplies small exact data, and enabled() and ids() reduce operator
 * lists to sets so they compare without regard to order.
 */
#include "glimra/conversion.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/settings/settings.hpp"
#include "math/expr/printer.hpp"

namespace {

// a = r/8, b = (r mod 5)/4, y = a*b + 1: every value exact in a float.
glimra::data_set table(int rows = 24) {
    glimra::data_set d;
    std::vector<float> values;
    for (int r = 0; r < rows; ++r) {
        const float a = static_cast<float>(r) / 8;
        const float b = static_cast<float>(r % 5) / 4;
        values.insert(values.end(), {a, b, a * b + 1});
    }
    // Values are laid out row by row, three per row, matching the symbol order a, b, y.
    d.X_ = glimra::float_matrix(static_cast<std::size_t>(rows), 3, values);
    d.X_symbols_ = {"a", "b", "y"};
    return d;
}

// Collects the indices of the operators switched on in one function's options, so two option sets
// compare as sets of operator ids.
std::set<int> enabled(const evo::Function_options& f) {
    std::set<int> ids;
    for (std::size_t k = 0; k < f.ops.size(); ++k)
        if (f.ops[k].enabled) ids.insert(static_cast<int>(k));
    return ids;
}

// Turns a context's operator list into a set, dropping order and duplicates.
std::set<int> ids(const std::vector<math::op::OP_ID>& ops) { return std::set<int>(ops.begin(), ops.end()); }

// Each block enables the operator at its root, so "a+b" enables add and "delay(a, 2)" enables
// delay_raw. Names such as x0, Z and q need not be columns of the data.
TEST(Conversion, RelationshipBlocksAndMetricBecomeTheSettings) {
    glimra::search_options o("y = f(a, b)");
    o.building_blocks_ = {"1.5", "a", "a+b", "x0 - Z", "a*b", "exp(q)", "delay(a, 2)", "sma(a*b, 3)"};
    o.fitness_metric_ = 3;
    o.max_delays_per_variable_ = 2;
    o.max_history_fraction_ = 0.25f;
    const glimra::Engine_settings s = glimra::convert_to_settings(table(), o);
    ASSERT_TRUE(s) << s.error;
    ASSERT_TRUE(s.search && s.report);

    namespace op = math::op;
    // Constants keep their default (on); the rest are the blocks' roots.
    const std::set<int> want = {op::constant, op::variable, op::add,       op::subtract,
                                op::multiply, op::exp,      op::delay_raw, op::sma_expr};
    // Search and report settings must agree on every option checked in this loop.
    for (const evo::Settings* settings : {static_cast<const evo::Settings*>(s.search.get()),
                                          static_cast<const evo::Settings*>(s.report.get())}) {
        EXPECT_EQ(settings->fitness_metric, 3);
        ASSERT_EQ(settings->context.num_functions, 1);
        ASSERT_EQ(settings->function_options.size(), 1u);
        EXPECT_EQ(enabled(settings->function_options[0]), want);
        const math::Context& f = settings->context.function_context.at(0);
        EXPECT_EQ(ids(f.ops), want);
        EXPECT_EQ(f.variable_names, (std::vector<std::string>{"a", "b"}));
        // Blocks only switch operators on; every operator keeps its default complexity, both in
        // the function context and in the shared context.
        for (int k = 0; k < op::op_count; ++k) {
            EXPECT_EQ(f.op_complexities[std::size_t(k)], evo::Function_options::default_complexity(k)) << k;
            EXPECT_EQ(settings->context.op_complexities[std::size_t(k)], evo::Function_options::default_complexity(k));
        }
        // The conversion sets data mode 2, split mode 1 and both fractions to 1.0, and passes the
        // delay limit and history fraction through; 0.25f converts to exactly 0.25.
        EXPECT_EQ(settings->data_mode(), 2);
        EXPECT_EQ(settings->data_custom_split_mode(), 1);
        EXPECT_EQ(settings->data_custom_train_fraction(), 1.0);
        EXPECT_EQ(settings->data_custom_validation_fraction(), 1.0);
        EXPECT_EQ(settings->max_delays_per_variable(), 2);
        EXPECT_EQ(settings->data_custom_history_fraction(), 0.25);
        EXPECT_EQ(math::print_plain(settings->target, settings->context, "%.10g"), "y = f(a, b)");
    }
    // The search drops the row number, which nothing uses; reports keep it.
    EXPECT_EQ(s.search->context.variable_names, (std::vector<std::string>{"a", "b", "y"}));
    EXPECT_EQ(s.report->context.variable_names, (std::vector<std::string>{"<row>", "a", "b", "y"}));
    const glimra::data_set d = table();
    ASSERT_EQ(s.search->data.rows(), 24);
    // Search column 0 is a and column 2 is y, each equal to the float in the table. In the report,
    // column 0 holds the row number counting from 1, which shifts the table's columns right by
    // one.
    for (int r = 0; r < 24; ++r) {
        EXPECT_EQ(s.search->data.series[0].x[0][r], d.X_(std::size_t(r), 0));
        EXPECT_EQ(s.search->data.series[0].x[2][r], d.X_(std::size_t(r), 2));
        EXPECT_EQ(s.report->data.series[0].x[0][r], r + 1);  // the row number
    }
}

// With no blocks given, the options' default blocks enable exactly the operators that a default
// Function_options enables, and the fitness metric defaults to 0.
TEST(Conversion, DefaultBlocksEnableTheDefaultOperators) {
    const glimra::Engine_settings s = glimra::convert_to_settings(table(), glimra::search_options("y = f(a)"));
    ASSERT_TRUE(s) << s.error;
    EXPECT_EQ(enabled(s.search->function_options.at(0)), enabled(evo::Function_options()));
    EXPECT_EQ(s.search->fitness_metric, 0);
}

// Both f0 and f1 get the same enabled operators from the blocks. The printed target also shows
// that text after a complete expression is dropped.
TEST(Conversion, EveryFunctionOfTheTargetGetsTheBlocks) {
    glimra::search_options o("y = f0(a) + f1(b)*2 text the reader leaves");
    o.building_blocks_ = {"sin(a)", "a", "max(a, b)"};
    const glimra::Engine_settings s = glimra::convert_to_settings(table(), o);
    ASSERT_TRUE(s) << s.error;
    ASSERT_EQ(s.search->function_options.size(), 2u);
    namespace op = math::op;
    const std::set<int> want = {op::constant, op::variable, op::sin, op::max};
    for (const auto& f : s.search->function_options) EXPECT_EQ(enabled(f), want);
    EXPECT_EQ(math::print_plain(s.search->target, s.search->context, "%.4g"), "y = f0(a) + f1(b)*2");
}

// Every target that yields no function gets the fixed no-function text checked first: one with
// none, one that cannot be parsed, one naming an unknown variable, or one using a function index
// no target can have. Bad options, an empty record, and a record with fewer names than columns
// each get their own message.
TEST(Conversion, InvalidRecordsAndTargetsAreRefusedWithTheirTexts) {
    const std::string no_function =
        "\nThere is an error in the target expression, it must contain at lease one function.\n\n";
    EXPECT_EQ(glimra::target_without_function_error, no_function);
    glimra::data_set names_missing = table();
    names_missing.X_symbols_.pop_back();
    glimra::search_options metric_20("y = f(a)");
    metric_20.fitness_metric_ = 20;
    glimra::search_options no_blocks("y = f(a)");
    no_blocks.building_blocks_.clear();
    const struct {
        const char* what;
        glimra::data_set data;
        glimra::search_options options;
        std::string error;
    } cases[] = {
        {"no function", table(), glimra::search_options("y = a + b"), no_function},
        {"unreadable", table(), glimra::search_options("= = ("), no_function},
        {"unknown name", table(), glimra::search_options("y = f(q)"), no_function},  // reads as y alone
        {"a function no target can have", table(), glimra::search_options("y = f5000(a)"), no_function},
        {"empty relationship", table(), glimra::search_options(""), "Options are invalid"},
        {"metric 20", table(), metric_20, "Options are invalid"},
        {"no blocks", table(), no_blocks, "Options are invalid"},
        {"no rows", glimra::data_set(), glimra::search_options("y = f(a)"), "Data set too small"},
        {"a name missing", names_missing, glimra::search_options("y = f(a)"), "Data set is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const glimra::Engine_settings s = glimra::convert_to_settings(c.data, c.options);
        // A failed conversion converts to false and leaves both settings pointers empty.
        EXPECT_FALSE(s);
        EXPECT_EQ(s.error, c.error);
        EXPECT_FALSE(s.search);
        EXPECT_FALSE(s.report);
    }
}

// Conversion succeeds for a target without variables; no_variables_error is the separate check. It
// returns a message quoting the target, and an empty string once the target names a variable such
// as y.
TEST(Conversion, ATargetWithoutVariablesLeavesNothingToSearchOver) {
    const glimra::Engine_settings none = glimra::convert_to_settings(table(), glimra::search_options("1.5 = f(2)"));
    ASSERT_TRUE(none) << none.error;
    EXPECT_EQ(glimra::no_variables_error(*none.search), "No variables found in search expression: 1.5 = f(2)");
    const glimra::Engine_settings some = glimra::convert_to_settings(table(), glimra::search_options("y = f(2)"));
    ASSERT_TRUE(some) << some.error;
    EXPECT_EQ(glimra::no_variables_error(*some.search), "");
}

// to_text_table gives one text column per symbol: the name twice, then each value with nine
// significant digits. So 0.1f becomes 0.100000001 and 123456789 becomes the float's 123456792,
// while NaN and the infinities become nan, inf and -inf.
TEST(Conversion, FloatsBecomeTextAsBoostsLexicalConversionWritesThem) {
    const float inf = std::numeric_limits<float>::infinity();
    glimra::data_set d;
    d.X_ = glimra::float_matrix(5, 1, {0.1f, 123456789.0f, std::numeric_limits<float>::quiet_NaN(), inf, -inf});
    d.X_symbols_ = {"v"};
    const math::text_table t = glimra::to_text_table(d);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], (std::vector<std::string>{"v", "v", "0.100000001", "123456792", "nan", "inf", "-inf"}));

    // And the settings read them back.
    d.X_ = glimra::float_matrix(5, 2, {0.1f, 1, 0.5f, 2, std::numeric_limits<float>::quiet_NaN(), 3, inf, 4, -inf, 5});
    d.X_symbols_ = {"v", "w"};
    const glimra::Engine_settings s = glimra::convert_to_settings(d, glimra::search_options("w = f(v)"));
    ASSERT_TRUE(s) << s.error;
    // Column 1 of the report data is v, because column 0 is the added row number.
    const auto& v = s.report->data.series.at(0).x[1];
    EXPECT_EQ(v[0], 0.100000001);  // nine digits, not the float's exact value
    EXPECT_EQ(v[1], 0.5);
    EXPECT_TRUE(std::isnan(v[2]));
    // The texts inf and -inf read back as HUGE_VAL and -HUGE_VAL, and nan stays NaN.
    EXPECT_EQ(v[3], HUGE_VAL);
    EXPECT_EQ(v[4], -HUGE_VAL);
}

// Blocks are read against a fixed list of 62 names, x0 to x9, then a to z, then A to Z. This is
// how the blocks in the first test can use x0 and Z, which the data lacks.
TEST(Conversion, BuildingBlocksReadOverSixtyTwoNames) {
    const auto& names = glimra::building_block_variable_names();
    ASSERT_EQ(names.size(), 62u);
    EXPECT_EQ(names[0], "x0");
    EXPECT_EQ(names[9], "x9");
    EXPECT_EQ(names[10], "a");
    EXPECT_EQ(names[35], "z");
    EXPECT_EQ(names[36], "A");
    EXPECT_EQ(names[61], "Z");
}

}  // namespace
