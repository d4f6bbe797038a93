/*
 * Tests Settings and its option and counter types outside archiving. They cover defaults, property
 * accessors that fall back on absent or unreadable text, and the evaluation count shared across
 * threads and copies. They also cover set_target's sizing of per-function options and contexts,
 * uses_variable, and the reduced and prepared copies made by make_search_settings,
 * drop_unused_columns and make_report_settings. Most tests build their data with the fixture's
 * make or line, which put "<row>" at index 0 before the named columns. Variable indexes here are
 * therefore one more than the position in the list of names.
 */
#include "evo/settings/settings.hpp"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "math/expr/printer.hpp"
#include "settings_fixture.hpp"

namespace {

using evo::Function_options;
using evo::Missing_method;
using evo::Settings;
using evo::Variable_options;
using settings_test::formula;
using settings_test::make;

TEST(FunctionOptions, DefaultsEnableTheBasicOperatorsWithTheirCosts) {
    const Function_options f;
    ASSERT_EQ(f.ops.size(), 83u);
    for (int id = 0; id < 83; ++id) {
        // Only operators 0 and 2 to 8 are on by default.
        const bool enabled = id == 0 || (id >= 2 && id <= 8);
        double cost = 4;
        // The checks run in order, so later ones overwrite: ids 0 to 5 and 9 cost 1, 6 costs 2, 7
        // and 8 cost 3, 11 and 15 cost 5, and every other id keeps 4.
        if (id <= 5 || id == 9) cost = 1;
        if (id == 6) cost = 2;
        if (id == 7 || id == 8) cost = 3;
        if (id == 11 || id == 15) cost = 5;
        EXPECT_EQ(f.ops[static_cast<std::size_t>(id)].enabled, enabled) << id;
        EXPECT_EQ(f.ops[static_cast<std::size_t>(id)].complexity, cost) << id;
    }
}

TEST(VariableOptions, DefaultsAndMethodNames) {
    const Variable_options v;
    EXPECT_FALSE(v.smooth);
    EXPECT_EQ(v.smooth_amount, 0.5);
    EXPECT_EQ(v.smooth_along, "<row>");
    EXPECT_EQ(v.smooth_weight, "<none>");
    EXPECT_EQ(v.missing_method, Missing_method::ignore_row);
    EXPECT_EQ(v.outliers_factor, 2.0);
    EXPECT_EQ(v.normalized_offset, "<none>");
    EXPECT_EQ(v.normalized_scale, "<none>");
    EXPECT_EQ(v.normalized_offset_effective, 0);
    EXPECT_EQ(v.normalized_scale_effective, 1);
    EXPECT_EQ(v.filter_expression, "1");

    const char* names[] = {"ignore_row",    "interpolate",  "most_similar", "column_mean", "column_median",
                           "set_zero",      "previous_row", "linear_model", "keep_nans"};
    // Indexes 0 to 8 map to these names and back again.
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(evo::missing_method_name(static_cast<Missing_method>(i)), names[i]);
        EXPECT_EQ(evo::parse_missing_method(names[i]), static_cast<Missing_method>(i));
    }
    // Parsing is case-sensitive: a capitalised name, like the empty string, gives 9, the unknown
    // method.
    EXPECT_EQ(static_cast<int>(evo::parse_missing_method("Interpolate")), 9);
    EXPECT_EQ(static_cast<int>(evo::parse_missing_method("")), 9);
    EXPECT_STREQ(evo::missing_method_name(Missing_method::unknown), "UNKNOWN");
    // Any value outside the listed methods, including negative ones, is named "UNKNOWN".
    EXPECT_STREQ(evo::missing_method_name(static_cast<Missing_method>(-1)), "UNKNOWN");
}

TEST(Settings, DefaultsOfANewRecord) {
    const Settings s("label");
    EXPECT_EQ(s.name, "label");
    EXPECT_TRUE(s.properties.empty());
    EXPECT_TRUE(s.function_options.empty());
    EXPECT_EQ(s.fitness_metric, 0);
    EXPECT_EQ(s.max_expression_size, 32);
    EXPECT_EQ(s.predictor_size, 32);
    EXPECT_GE(s.island_count, 1);
    EXPECT_EQ(s.evaluations.value(), 0);
    EXPECT_EQ(s.data.rows(), 0);
    // No properties: every key at its default.
    EXPECT_EQ(s.data_mode(), 0);
    EXPECT_EQ(s.weight_expression(), "1.0");
    EXPECT_FALSE(s.has_weight_expression());
    EXPECT_TRUE(s.final_form_simplified());
    EXPECT_TRUE(s.display_simplifications());
    EXPECT_TRUE(s.expanding_simplifications());
    EXPECT_EQ(s.excursion_min_duration(), 20);
    EXPECT_EQ(s.excursion_switch_penalty(), 0.05);
    EXPECT_EQ(s.excursion_up_weight(), 1);
    EXPECT_EQ(s.excursion_down_weight(), 1);
    EXPECT_EQ(s.data_custom_train_fraction(), 0.5);
    EXPECT_EQ(s.data_custom_validation_fraction(), 0.5);
    EXPECT_EQ(s.data_custom_history_fraction(), 0.2);
    // With the key absent, the value passed in is returned.
    EXPECT_EQ(s.override_max_history_offset(-3), -3);
}

TEST(Settings, TheCountAddsUpOverThreads) {
    const evo::Evaluation_counter count(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&count, t] {
            for (int i = 0; i < 10000; ++i) count.add(t + 1);
        });
    for (auto& t : threads) t.join();
    // Each thread t adds t + 1 ten thousand times; 1 + 2 + ... + 12 = 78, so the total is 5 +
    // 780000.
    EXPECT_EQ(count.value(), 5 + 10000 * (12 * 13 / 2));
    count.reset(7);
    EXPECT_EQ(count.value(), 7);
    // The copy takes the value at copy time and then counts on its own, so an add to the source
    // stays out of it.
    const evo::Evaluation_counter copy(count);
    count.add(1);
    EXPECT_EQ(copy.value(), 7);
    EXPECT_EQ(count.value(), 8);
}

TEST(Settings, CopiesAreMemberByMemberWithTheCount) {
    Settings s = settings_test::line(20);
    // set_target with true prepares the data, so the copy below has working and training data to
    // compare.
    s.set_target(formula(s, "y = f(x)"), true);
    s.evaluations.add(41);
    s.set_data_mode(2);
    Settings copy(s);
    EXPECT_EQ(copy.evaluations.value(), 41);
    EXPECT_EQ(copy.target, s.target);
    EXPECT_EQ(copy.working_data.rows(), 20);
    EXPECT_EQ(copy.training_data.hash, s.training_data.hash);
    EXPECT_EQ(copy.data_mode(), 2);
    copy.evaluations.add(1);
    // The copy's extra add does not reach the source, which stays at 41.
    EXPECT_EQ(s.evaluations.value(), 41);
    Settings assigned;
    assigned = copy;
    // Assignment brings the copy's count of 42 across with the other members.
    EXPECT_EQ(assigned.evaluations.value(), 42);
}

TEST(Settings, EvaluationCounterSumsAddsFromManyThreads) {
    const Settings s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s] {
            // add is called through a const Settings, so the counter can change behind a const
            // reference. Four threads times 10000 times 4 gives 160000.
            for (int i = 0; i < 10000; ++i) s.evaluations.add(4);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.evaluations.value(), 160000);
    s.evaluations.reset();
    EXPECT_EQ(s.evaluations.value(), 0);
}

TEST(Settings, PropertiesReadTheirDefaultOnAbsentOrUnreadableText) {
    Settings s;
    s.properties.put("target.data_mode", "abc");
    // Text that does not read as an integer, whether "abc" or "2.5", gives the default 0.
    EXPECT_EQ(s.data_mode(), 0);
    s.properties.put("target.data_mode", "2.5");
    EXPECT_EQ(s.data_mode(), 0);
    s.properties.put("target.data_custom_train_fraction", "nan");
    // "nan" is refused for a fraction, so its default 0.5 comes back.
    EXPECT_EQ(s.data_custom_train_fraction(), 0.5);
    s.properties.put("solutions.display_simplifications", "0");
    EXPECT_FALSE(s.display_simplifications());
    s.properties.put("solutions.display_simplifications", "true");
    EXPECT_TRUE(s.display_simplifications());
    s.properties.put("solutions.display_simplifications", "maybe");
    // "0" and "true" are read as booleans, while "maybe" falls back to the default true.
    EXPECT_TRUE(s.display_simplifications());

    s.set_data_custom_history_fraction(0.25);
    // The setter stores the number as the text "0.25" under its dotted key.
    EXPECT_EQ(s.properties.get<std::string>("target.data_custom_history_fraction"), "0.25");
    EXPECT_EQ(s.data_custom_history_fraction(), 0.25);
    s.set_excursion_min_duration(7);
    s.set_excursion_switch_penalty(0.5);
    s.set_excursion_up_weight(2);
    s.set_excursion_down_weight(3);
    s.set_max_delays_per_variable(4);
    EXPECT_EQ(s.excursion_min_duration(), 7);
    EXPECT_EQ(s.excursion_switch_penalty(), 0.5);
    EXPECT_EQ(s.excursion_up_weight(), 2);
    EXPECT_EQ(s.excursion_down_weight(), 3);
    EXPECT_EQ(s.max_delays_per_variable(), 4);
    EXPECT_EQ(s.get(evo::keys::excursion_up_weight), 2);
    EXPECT_TRUE(s.has(evo::keys::excursion_up_weight));
    // Removing one key leaves its neighbour under the same parent in place.
    s.remove(evo::keys::excursion_up_weight);
    EXPECT_FALSE(s.has(evo::keys::excursion_up_weight));
    EXPECT_TRUE(s.has(evo::keys::excursion_down_weight));

    EXPECT_FALSE(s.has_override_max_history_offset());
    s.set_override_max_history_offset(6);
    // Once set, the override replaces the fallback argument.
    EXPECT_EQ(s.override_max_history_offset(0), 6);
}

TEST(Settings, WeightExpressionIsPresentEvenWhenEmptyAndIsRemovedEverywhere) {
    Settings s;
    s.properties.put("target.weight_expression", "");
    // An empty string counts as present and is returned as it stands, not replaced by the default
    // "1.0".
    EXPECT_TRUE(s.has_weight_expression());
    EXPECT_EQ(s.weight_expression(), "");
    // Two nodes of that name under target: removal takes both.
    s.properties.get_child("target").add("weight_expression", "x");
    s.properties.put("target.data_mode", "1");
    // Both nodes named weight_expression are removed, while the sibling data_mode stays.
    s.remove_weight_expression();
    EXPECT_FALSE(s.has_weight_expression());
    EXPECT_EQ(s.data_mode(), 1);
    // A second removal, with nothing left to remove, must not throw.
    s.remove_weight_expression();
}

TEST(SetTarget, SizesTheFunctionsAndNamesTheirArguments) {
    Settings s = make({"x", "y", "z"}, {{{1, 2}, {3, 4}, {5, 6}}});
    s.function_options.resize(1);
    s.function_options[0].ops[math::op::tan].enabled = true;
    // f1 is called twice with different arities, so its arity is the larger one, 2.
    s.set_target(formula(s, "y = f0(x) + f1(z, x*2) + f1(z)"), true);
    ASSERT_EQ(s.context.num_functions, 2);
    ASSERT_EQ(s.function_options.size(), 2u);
    // The new entry for f1 is a copy of f0's options, tan included.
    EXPECT_EQ(s.function_options[1], s.function_options[0]);
    ASSERT_EQ(s.context.function_context.size(), 2u);
    const math::Context& f0 = s.context.function_context[0];
    const math::Context& f1 = s.context.function_context[1];
    EXPECT_EQ(f0.variable_names, (std::vector<std::string>{"x"}));
    // The call f0(x) passes x, variable 1 after "<row>", straight through.
    EXPECT_EQ(f0.allowed_raw_vars, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(f0.num_inputs, 1);
    // f1's last call has one argument, fewer than its arity 2.
    EXPECT_EQ(f1.variable_names, (std::vector<std::string>{"_0", "_1"}));
    // The last call f1(z) passes z, variable 3, as the first argument and nothing as the second,
    // hence -1; its argument names "_0" and "_1" are generic.
    EXPECT_EQ(f1.allowed_raw_vars, (std::vector<std::int32_t>{3, -1}));
    EXPECT_NE(std::find(f1.ops.begin(), f1.ops.end(), math::op::tan), f1.ops.end());
    // The tan cost is 4, the default shown in the first test, since the copy kept it.
    EXPECT_EQ(f1.op_complexities[math::op::tan], 4);
    // Prepared on the way.
    EXPECT_EQ(s.working_data.rows(), 2);

    // With a single call, the arguments are named by their printed form, and the options shrink
    // back to one entry.
    s.set_target(formula(s, "y = f(x*2, z)"), false);
    EXPECT_EQ(s.context.num_functions, 1);
    EXPECT_EQ(s.context.function_context[0].variable_names, (std::vector<std::string>{"(x*2)", "z"}));
    EXPECT_EQ(s.function_options.size(), 1u);
}

TEST(SetTarget, LeavesTheFunctionSetupWithoutCallsOrWithAnUnusableIndex) {
    Settings s = make({"x", "y"}, {{{1}, {2}}});
    s.set_target(formula(s, "y = f(x)"), true);
    const math::Context before = s.context;
    s.working_data.series.clear();
    // A target with no call leaves the function count as it was, and with this flag set, no
    // preparation is done either.
    s.set_target(formula(s, "y = x"), true);
    EXPECT_EQ(s.context.num_functions, 1);
    EXPECT_EQ(s.working_data.rows(), 0);  // not prepared either
    math::Expression far = formula(s, "y = f(x)");
    // An index far beyond the options held: the target is stored, but the function setup is left
    // as it was.
    far.args[1].op.misc_index = 2147483647;
    s.set_target(far, true);
    EXPECT_EQ(s.target, far);
    EXPECT_EQ(s.function_options.size(), 1u);
    EXPECT_EQ(s.context.function_context.size(), before.function_context.size());
}

TEST(SetTarget, TheContextCollectsEveryEnabledOperatorOnce) {
    Settings s = make({"x", "y"}, {{{1}, {2}}});
    s.function_options.resize(2);
    s.function_options[1].ops[math::op::exp].enabled = true;
    s.function_options[1].ops[math::op::sin].complexity = 9;
    const math::Expression target = formula(s, "y = f0(x) + f1(x)");
    s.set_target(target, true);
    // The second call must not add the operators a second time.
    s.set_target(target, true);
    const auto& ops = s.context.ops;
    // Each of these ids appears exactly once, although two functions share the enabled defaults.
    for (int id : {0, 2, 3, 4, 5, 6, 7, 8, 12}) EXPECT_EQ(std::count(ops.begin(), ops.end(), id), 1) << id;
    EXPECT_EQ(s.context.op_complexities[math::op::sin], 9);
    // The top-level context takes f1's cost of 9 for sin, while f0's own context keeps the default
    // 3.
    EXPECT_EQ(s.context.function_context[0].op_complexities[math::op::sin], 3);
}

TEST(UsesVariable, TargetWeightAndTheOptionsOfUsedVariables) {
    Settings s = make({"x", "y", "a", "b", "c", "d"}, {{{1}, {2}, {3}, {4}, {5}, {6}}});
    s.target = formula(s, "y = f(x)");
    s.variable_options[1].normalized = true;
    s.variable_options[1].normalized_offset = "mean(a)";
    s.variable_options[4].filter = true;  // b is used by nothing, its filter reads c
    s.variable_options[4].filter_expression = "c";
    s.set_weight_expression("d");
    // Index order: <row>, x, y, a, b, c, d. x and y come from the target, a from x's normalisation
    // offset, and d from the weight. b is used by nothing, and c is read only by b's filter.
    const bool want[] = {false, true, true, true, false, false, true};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(s.uses_variable(i), want[i]) << i;
    // An option that is switched off does not count.
    s.variable_options[1].normalized = false;
    // Switching off x's normalisation drops a, the variable its offset reads.
    EXPECT_FALSE(s.uses_variable(3));
}

/// Columns x, y, z (z unused) after "<row>"; target y = f(x).
Settings three_columns(const std::string& third) {
    // Four rows; the third named column has the given name and is unused by the target.
    Settings s = make({"x", "y", third}, {{{1, 2, 3, 4}, {2, 4, 6, 8}, {0, 0, 1, 1}}});
    s.set_target(formula(s, "y = f(x)"), false);
    return s;
}

TEST(MakeSearchSettings, DropsUnusedColumnsAndRenumbersTheTarget) {
    Settings s = three_columns("z");
    s.set_weight_expression("1");
    // Switching off constants and variables leaves f with no leaf operator.
    s.function_options[0].ops[math::op::constant].enabled = false;
    s.function_options[0].ops[math::op::variable].enabled = false;
    const auto search = s.make_search_settings();
    // "<row>" and z are dropped, so x becomes 0 and y becomes 1 in both the names and the target.
    EXPECT_EQ(search->context.variable_names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(search->data.columns(), 2);
    EXPECT_EQ(search->working_data.columns(), 2);
    EXPECT_EQ(search->variable_options.size(), 2u);
    EXPECT_EQ(math::print_plain(search->target, search->context, "%.10g"), "y = f(x)");
    EXPECT_EQ(search->target.args[0].op.x_index, 1);
    EXPECT_EQ(search->target.args[1].args[0].op.x_index, 0);
    EXPECT_EQ(search->context.function_context[0].allowed_raw_vars, (std::vector<std::int32_t>{0}));
    // A function with no leaf gets constants.
    EXPECT_TRUE(search->function_options[0].ops[math::op::constant].enabled);
    const auto& ops = search->context.function_context[0].ops;
    EXPECT_NE(std::find(ops.begin(), ops.end(), math::op::constant), ops.end());
    // The weight "1" is dropped from the copy, and a history override of at least 0 is set.
    EXPECT_FALSE(search->has_weight_expression());
    EXPECT_TRUE(search->has_override_max_history_offset());
    EXPECT_EQ(search->override_max_history_offset(-1), std::max(s.context.max_history_offset, 0));
    // The source is untouched.
    EXPECT_EQ(s.context.variable_names.size(), 4u);
    EXPECT_TRUE(s.has_weight_expression());
}

TEST(MakeSearchSettings, KeepsColumnsTheMetricsRead) {
    EXPECT_EQ(three_columns("Power").make_search_settings()->context.variable_names,
              (std::vector<std::string>{"x", "y", "Power"}));
    EXPECT_EQ(three_columns("Powers").make_search_settings()->context.variable_names,
              (std::vector<std::string>{"x", "y"}));
}

TEST(DropUnusedColumns, RenumbersVariablesAndRawHistoryReferences) {
    Settings s = make({"unused", "x", "y"}, {{{0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}});
    s.set_target(formula(s, "y = f(delay(x, 1), sma(x + y, 2))"), true);
    // Two columns are dropped, "<row>" and "unused".
    EXPECT_EQ(s.drop_unused_columns(), 2);
    EXPECT_EQ(s.context.variable_names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(s.context.allowed_raw_vars, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(s.context.num_inputs, 2);
    EXPECT_EQ(s.variable_options.size(), 2u);
    EXPECT_EQ(s.data.columns(), 2);
    EXPECT_EQ(s.working_data.columns(), 2);
    // The delay and sma references are renumbered along with the variables, so the target equals
    // the same formula parsed in the new context.
    EXPECT_EQ(s.target, formula(s, "y = f(delay(x, 1), sma(x + y, 2))"));
    // A second call finds nothing left to drop and returns 0.
    EXPECT_EQ(s.drop_unused_columns(), 0);
}

TEST(MakeSearchSettings, FoldsThePreparationIntoTheData) {
    Settings s = three_columns("z");
    s.variable_options[1].normalized = true;
    s.variable_options[1].normalized_offset = "1";
    const auto search = s.make_search_settings();
    // x's offset of 1 is subtracted into the stored data, so 1 to 4 becomes 0 to 3.
    EXPECT_EQ(settings_test::column(search->data, 0), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(settings_test::column(search->working_data, 0), (std::vector<double>{0, 1, 2, 3}));
    // The option is switched off in the copy, so the offset is not applied a second time.
    EXPECT_FALSE(search->variable_options[0].normalized);
}

TEST(MakeSearchSettings, ReportsSubExpressionsItCouldNotTurnIntoColumns) {
    Settings s = three_columns("z");
    s.set_target(formula(s, "log(y) = f(x)"), false);
    // The context names a variable the data lack.
    s.context.variable_names.push_back("w");
    std::vector<std::string> unreplaced;
    const auto search = s.make_search_settings(&unreplaced);
    // log(y) could not be turned into a column, so its printed form is reported and the target is
    // kept as written.
    EXPECT_EQ(unreplaced, (std::vector<std::string>{"(log(y))"}));
    EXPECT_EQ(math::print_plain(search->target, search->context, "%.10g"), "log(y) = f(x)");
}

TEST(MakeReportSettings, PreparesWithoutNormalisingAndSplits) {
    Settings s = three_columns("z");
    s.variable_options[2].normalized = true;
    s.variable_options[2].normalized_scale = "2";
    const auto report = s.make_report_settings();
    // The working values of y stay 2, 4, 6, 8 without the scale applied, while the effective scale
    // of 2 appears in the printed target as f(x)*2.
    EXPECT_EQ(settings_test::column(report->working_data, 2), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(report->training_data.rows(), 4);
    EXPECT_EQ(math::print_plain(report->target, report->context, "%.10g"), "y = f(x)*2");
    EXPECT_EQ(report->variable_options[2].normalized_scale_effective, 2);
    // All four variables are kept, "<row>" and z included.
    EXPECT_EQ(report->context.variable_names.size(), 4u);
}

}  // namespace
