/*
 * Runs the solution summary functions over a small synthetic table. Settings come from
 * convert_to_settings, hand-written programs are parsed in each function's context and compiled to
 * bytecode, and the resulting solution goes to display_solution, solution_text, measure_solution
 * and summarize_solution. The checks cover how formulas are rewritten for display (flattened sums,
 * collapsed history operators, number format, normalised inputs) and how fitness, complexity,
 * score and age land in the client record.
 */
#include "glimra/solution_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/solution_text.hpp"
#include "evo/settings/settings.hpp"
#include "glimra/conversion.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace {

// a = r/8, b = (r mod 5)/4, c = (r mod 3)/2, x = (r mod 7)/8 + 1,
// y = a + b + c: every value exact in a float.
glimra::data_set table(int rows = 40) {
    // Worked row r = 9: a = 1.125, b = 4/4 = 1, c = 0, x = 2/8 + 1 = 1.25 and y = 2.125, all
    // multiples of 1/8, so a formula equal to a + b + c reaches zero fitness.
    glimra::data_set d;
    std::vector<float> values;
    for (int r = 0; r < rows; ++r) {
        const float a = static_cast<float>(r) / 8, b = static_cast<float>(r % 5) / 4;
        const float c = static_cast<float>(r % 3) / 2, x = static_cast<float>(r % 7) / 8 + 1;
        values.insert(values.end(), {a, b, c, x, a + b + c});
    }
    // Five values per row in the order of the symbols below; y is an ordinary X column, so the
    // relationship names it like any other variable.
    d.X_ = glimra::float_matrix(static_cast<std::size_t>(rows), 5, values);
    d.X_symbols_ = {"a", "b", "c", "x", "y"};
    return d;
}

// The building blocks include delay and sma with a lag of 2, so the converted settings allow
// history operators. The EXPECT only reports a conversion error and the settings are returned
// anyway, which is why every caller still ASSERTs on them.
glimra::Engine_settings settings_for(const std::string& target) {
    glimra::search_options o(target);
    o.building_blocks_ = {"1.5", "a", "a+b", "a-b", "a*b", "a/b", "delay(a, 2)", "delay(a*b, 2)",
                          "sma(a, 2)", "sma(a*b, 2)"};
    glimra::Engine_settings s = glimra::convert_to_settings(table(), o);
    EXPECT_TRUE(s) << s.error;
    return s;
}

/// One program per text, each compiled from the text read in its function's
/// context of the search settings.
evo::Solution solution(const evo::Settings& search, const std::vector<std::string>& programs) {
    // parse returns -1 on success, as the check expects, and at(i) throws when there are more
    // programs than functions in the relationship.
    evo::Solution s;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const math::Context& context = search.context.function_context.at(i);
        math::Expression e;
        EXPECT_EQ(math::parse(programs[i], context, e), -1) << programs[i];
        s.equations.push_back(math::Bytecode::compile(e));
    }
    return s;
}

// Prints each direct argument with four significant digits, giving comparable names for the terms
// of a sum.
std::vector<std::string> names_of(const math::Expression& e, const math::Context& context) {
    std::vector<std::string> names;
    for (const math::Expression& a : e.args) names.push_back(math::print_plain(a, context, "%.4g"));
    return names;
}

TEST(Solution_summary, NestedSumsShowFlattened) {
    const glimra::Engine_settings s = settings_for("y = f(a, b, c)");
    ASSERT_TRUE(s);
    const evo::Solution sol = solution(*s.search, {"(a + b) + c"});
    // The compiled program still nests one sum inside the other; only the display flattens them
    // into a single add with three terms.
    ASSERT_EQ(sol.equations[0].to_expression().args.at(0).op.id, math::op::add);  // add(add(a, b), c)

    const glimra::Solution_display d = glimra::display_solution(sol, *s.search, *s.report);
    // With a single function only the right side is shown, so the text starts after the "y =" a
    // reader would put before it.
    EXPECT_TRUE(d.right_side_only);
    const math::Expression& shown = d.shown();
    ASSERT_EQ(shown.op.id, math::op::add);
    ASSERT_EQ(shown.args.size(), 3u);
    std::vector<std::string> names = names_of(shown, d.context);
    // Sorted because only the set of terms is checked, not their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(d.text[0], ' ');  // what follows "y ="
    EXPECT_EQ(d.text.find('='), std::string::npos);
}

TEST(Solution_summary, HistoryOperatorsCollapseForDisplay) {
    const glimra::Engine_settings s = settings_for("y = f(x)");
    ASSERT_TRUE(s);
    // delay(x, 3) needs at least three rows of history in the report context, so the test stops
    // here if less is allowed.
    ASSERT_GE(s.report->context.max_history_offset, 3);
    const struct {
        const char* program;
        const char* shown;
    } cases[] = {
        {"delay(delay(x, 1), 2)", " delay(x, 3)"},  // expression form over the raw-variable form
        {"sma(x, 1)", " x"},                         // raw-variable form
        {"sma(x*x*x, 1)", " x*x*x"},                 // expression form
        {"delay(x, 2)", " delay(x, 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // Nested delays add their lags (1 + 2 = 3), an sma over one row is its argument itself,
        // and a plain delay is shown unchanged.
        const glimra::Solution_display d = glimra::display_solution(solution(*s.search, {c.program}), *s.search,
                                                                    *s.report);
        EXPECT_EQ(d.text, c.shown);
    }
}

TEST(Solution_summary, SolutionTextNamesEachFunctionAndReadsBack) {
    const glimra::Engine_settings one = settings_for("y = f(a, b)");
    ASSERT_TRUE(one);
    const evo::Solution s1 = solution(*one.search, {"a*b + 0.1"});
    // A single function is named plain f; several are named f0, f1 and joined with ", ".
    EXPECT_EQ(glimra::solution_text(s1, *one.search), "f = a*b + 0.1");

    const glimra::Engine_settings two = settings_for("y = f0(a) + f1(b, c)");
    ASSERT_TRUE(two);
    const evo::Solution s2 = solution(*two.search, {"a/3", "b - c"});
    const std::string text = glimra::solution_text(s2, *two.search);
    EXPECT_EQ(text, "f0 = a/3, f1 = b - c");

    // Reading the text back and writing it again must give the same text, so the format carries
    // everything read_solution_text needs.
    evo::Solution back;
    ASSERT_TRUE(evo::read_solution_text(text, *two.search, back));
    EXPECT_EQ(glimra::solution_text(back, *two.search), text);

    // Several functions: the whole relationship is shown.
    const glimra::Solution_display d = glimra::display_solution(s2, *two.search, *two.report, "%.10g");
    EXPECT_FALSE(d.right_side_only);
    EXPECT_EQ(d.text.substr(0, 4), "y = ");
    // Equal addresses show that shown() hands back the formula member itself, not a copy.
    EXPECT_EQ(&d.shown(), &d.formula);
}

TEST(Solution_summary, ExactSolutionMeasuresAndScore) {
    const glimra::Engine_settings s = settings_for("y = f(a, b, c)");
    ASSERT_TRUE(s);
    const evo::Solution exact = solution(*s.search, {"a + b + c"});
    const glimra::Solution_measures m = glimra::measure_solution(exact, *s.search);
    // y equals a + b + c in every row, so the error is exactly zero.
    EXPECT_EQ(m.fitness, 0.0);
    EXPECT_GT(m.complexity, 0.0);

    // 40 is the row count fed to the score and 7 the age copied into the record; with zero error
    // the log term uses the 1e-15 floor.
    const glimra::solution_info info = glimra::summarize_solution(exact, 7, *s.search, *s.report, 40);
    EXPECT_EQ(info.fitness_, 0.0f);
    EXPECT_EQ(info.complexity_, static_cast<float>(m.complexity));
    EXPECT_EQ(info.age_, 7u);
    // EXPECT_FLOAT_EQ allows a few units in the last place between the two ways of computing the
    // score.
    EXPECT_FLOAT_EQ(info.score_, -2.0f * info.complexity_ - 40.0f * std::log(1e-15f));
    // The client text is the display written with four significant digits.
    EXPECT_EQ(info.text_, glimra::display_solution(exact, *s.search, *s.report, "%.4g").text);

    // Leaving out c leaves an error in each row where r mod 3 is not 0, so fitness becomes
    // positive and the score falls below the exact one.
    const evo::Solution off = solution(*s.search, {"a + b"});
    const glimra::solution_info worse = glimra::summarize_solution(off, -5, *s.search, *s.report, 40);
    EXPECT_GT(worse.fitness_, 0.0f);
    EXPECT_EQ(worse.age_, 0u);  // a negative age is no age
    EXPECT_LT(worse.score_, info.score_);
}

TEST(Solution_summary, NumbersFollowTheFormat) {
    const glimra::Engine_settings s = settings_for("y = f(a)");
    ASSERT_TRUE(s);
    const evo::Solution sol = solution(*s.search, {"a*1.234567891"});
    // %.4g rounds 1.234567891 to 1.235, and the constant is printed before the variable.
    EXPECT_EQ(glimra::display_solution(sol, *s.search, *s.report, "%.4g").text, " 1.235*a");
    EXPECT_EQ(glimra::display_solution(sol, *s.search, *s.report, "%.10g").text, " 1.234567891*a");
}

// A normalised input: the search sees (x - 1)/2, and the formula is shown
// over x as received.
TEST(Solution_summary, NormalisedVariablesShowAsReceived) {
    // Builds the settings by hand rather than through convert_to_settings, so x can be marked as
    // normalised before the target is set.
    evo::Settings settings;
    settings.set_data(glimra::to_text_table(table()), false);
    const int x = 4;  // after "<row>", a, b, c
    ASSERT_EQ(settings.context.variable_names.at(std::size_t(x)), "x");
    // The offset of 1 and scale of 2 are given as text, and the search works on (x - 1)/2.
    settings.variable_options.at(std::size_t(x)).normalized = true;
    settings.variable_options.at(std::size_t(x)).normalized_offset = "1";
    settings.variable_options.at(std::size_t(x)).normalized_scale = "2";
    settings.set_target(math::parse_expression("y = f(x)", settings.context), true);
    const auto search = settings.make_search_settings();
    const auto report = settings.make_report_settings();

    const evo::Solution sol = solution(*search, {"x"});
    const glimra::Solution_display d = glimra::display_solution(sol, *search, *report, "%.10g");
    // The bare name would describe what the search sees, not the data as received.
    EXPECT_NE(d.text, " x");
    // The shown formula, read over the received data, is (x - 1)/2.
    const math::Data_set& data = report->working_data;
    // x = (r mod 7)/8 + 1 repeats every 7 rows, so rows 0 to 6 cover each of its values; row 3,
    // for example, has x = 1.375 and expects 0.1875.
    for (int row = 0; row < 7; ++row) {
        // Series 0 of the report's working data holds the values as received.
        const double xv = data.series.at(0).x[std::size_t(x)][std::size_t(row)];
        EXPECT_DOUBLE_EQ(math::evaluate_tree(d.shown(), data, 0, row, d.context), (xv - 1) / 2) << d.text;
    }
}

}  // namespace
