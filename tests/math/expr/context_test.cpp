/*
 * Checks Context, which holds variable names, the allowed operators with a per-operator complexity
 * table, nested contexts for functions, and raw-variable and history settings. The tests cover the
 * table's size rules and add_op, and how far set_history reaches into nested contexts. They also
 * cover the arithmetic that folds any integer into a raw-variable index or history window, and the
 * lookups between inputs and raw variables. Finally they check context_for_function and both
 * archive kinds, including how older class versions are converted on load and how nesting depth is
 * capped.
 */
#include "math/expr/context.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

using namespace math;

// Non-finite complexities for the archive round trip.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds a context with the given allowed raw variables, one name v0, v1, … per list entry, and
// the given raw count and history offset.
Context with_raw(std::vector<std::int32_t> allowed, std::int32_t num_raw, std::int32_t max_history) {
    Context c;
    c.allowed_raw_vars = std::move(allowed);
    for (std::size_t i = 0; i < c.allowed_raw_vars.size(); ++i) c.variable_names.push_back("v" + std::to_string(i));
    c.num_raw_variables = num_raw;
    c.max_history_offset = max_history;
    return c;
}

TEST(Context, FreshContextCostsOnePerOperator) {
    const Context c;
    ASSERT_EQ(c.op_complexities.size(), static_cast<std::size_t>(op::op_count));
    for (double v : c.op_complexities) EXPECT_EQ(v, 1.0);
    // Ids outside the table also cost 1.
    EXPECT_EQ(c.op_complexity(op::op_count), 1.0);
    EXPECT_EQ(c.op_complexity(-1), 1.0);
}

TEST(Context, ClearOpsBringsTheTableToExactly83) {
    // clear_ops empties ops and sets the table to 83 entries. Shorter tables keep their values and
    // are padded with 1; longer ones are cut.
    for (std::size_t size : {0u, 10u, 83u, 100u}) {
        SCOPED_TRACE(size);
        Context c;
        c.ops = {op::add, op::sin};
        c.op_complexities.assign(size, 7.0);
        c.clear_ops();
        EXPECT_TRUE(c.ops.empty());
        ASSERT_EQ(c.op_complexities.size(), 83u);
        for (std::size_t i = 0; i < 83; ++i) EXPECT_EQ(c.op_complexities[i], i < size ? 7.0 : 1.0) << i;
    }
}

TEST(Context, AddOpAppendsAndSetsTheComplexity) {
    Context c;
    c.clear_ops();
    c.add_op(op::pow, 5);
    c.add_op(op::add, 2);
    c.add_op(static_cast<op::OP_ID>(200), 9);  // kept in the list, writes nothing outside the table
    EXPECT_EQ(c.ops, (std::vector<op::OP_ID>{op::pow, op::add, static_cast<op::OP_ID>(200)}));
    EXPECT_EQ(c.op_complexity(op::pow), 5.0);
    EXPECT_EQ(c.op_complexity(op::add), 2.0);
    // The table keeps its 83 entries after the out-of-range id.
    EXPECT_EQ(c.op_complexities.size(), 83u);
}

TEST(Context, SetHistoryReachesEveryFunctionContext) {
    Context c;
    c.function_context.resize(2);
    c.function_context[1].function_context.resize(1);
    // set_history(6, 3) sets the offset and raw count here and in the nested function contexts,
    // including the one two levels down.
    c.set_history(6, 3);
    for (const Context* k : {&c, &c.function_context[0], &c.function_context[1], &c.function_context[1].function_context[0]}) {
        EXPECT_EQ(k->max_history_offset, 6);
        EXPECT_EQ(k->num_raw_variables, 3);
    }
}

// A zero num_raw_variables takes the count from the allowed list (3 for {0, 2, 2}); a non-zero
// count, even a negative one, is returned as is. With count n > 0, raw_variable_index(m) is |m|
// mod n, so with n = 3, -4 gives 1 and INT_MIN gives 2; with n <= 0 it is 0. history_window(k) is
// |k| mod (max_history_offset + 1), so -7 gives 3 with offset 3, and it is 0 for a negative
// offset. is_allowed_raw needs the value in [0, count) and in the list.
TEST(Context, RawVariableArithmetic) {
    const struct {
        const char* what;
        Context c;
        std::int32_t count;
        std::vector<std::pair<std::int32_t, std::int32_t>> index;   // misc_index -> raw variable
        std::vector<std::pair<std::int32_t, std::int32_t>> window;  // integer -> window
        std::vector<std::pair<std::int32_t, bool>> allowed;
    } cases[] = {
        {"no raw variables at all", with_raw({}, 0, 0), 0, {{0, 0}, {5, 0}, {-3, 0}, {INT_MIN, 0}}, {{7, 0}, {-7, 0}},
         {{0, false}, {1, false}, {-1, false}}},
        {"count from the list", with_raw({0, 2, 2}, 0, 3), 3, {{4, 1}, {-4, 1}, {INT_MIN, 2}}, {{-7, 3}, {3, 3}, {4, 0}},
         {{0, true}, {1, false}, {2, true}, {3, false}, {-1, false}}},
        {"count given", with_raw({0, 1}, 5, 1), 5, {{7, 2}, {-5, 0}}, {{1, 1}, {2, 0}, {INT_MIN, 0}},
         {{1, true}, {4, false}, {5, false}}},
        {"history disabled", with_raw({0}, 1, -3), 1, {{9, 0}}, {{5, 0}}, {{0, true}}},
        {"largest window", with_raw({0}, 0, INT_MAX), 1, {{INT_MAX, 0}}, {{INT_MIN, 0}, {-1, 1}, {INT_MAX, INT_MAX}},
         {{0, true}}},
        {"negative count", with_raw({0}, -4, 2), -4, {{3, 0}}, {{-2, 2}}, {{0, false}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.c.raw_variable_count(), k.count);
        for (auto [m, want] : k.index) EXPECT_EQ(k.c.raw_variable_index(m), want) << "misc_index " << m;
        for (auto [n, want] : k.window) EXPECT_EQ(k.c.history_window(n), want) << "integer " << n;
        for (auto [raw, want] : k.allowed) EXPECT_EQ(k.c.is_allowed_raw(raw), want) << "raw " << raw;
    }
}

TEST(Context, InputAndRawVariableLookups) {
    // raw_variable_of_input reads the allowed list at that input, or -1 when out of range.
    // input_of_raw_variable finds the first input holding the raw variable: 1 maps to input 1
    // although inputs 1 and 2 both hold it, and 2, held by none, gives -1.
    const Context c = with_raw({0, 1, 1, 3}, 0, 2);
    const struct {
        std::int32_t arg, raw_of_input, input_of_raw;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, -1}, {3, 3, 3}, {4, -1, -1}, {-1, -1, -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.arg);
        EXPECT_EQ(c.raw_variable_of_input(k.arg), k.raw_of_input);
        EXPECT_EQ(c.input_of_raw_variable(k.arg), k.input_of_raw);
    }
    EXPECT_TRUE(c.has_variable_name("v2"));
    EXPECT_FALSE(c.has_variable_name("v"));
    // key_text joins the names with semicolons.
    EXPECT_EQ(c.key_text(), "v0;v1;v2;v3");
    EXPECT_EQ(Context().key_text(), "");
}

TEST(Context, ContextForFunctionTakesTheFunctionsOperatorsAndHistory) {
    Context c = with_raw({0, 1}, 2, 4);
    c.num_functions = 2;
    c.num_inputs = 2;
    c.add_op(op::add, 1);
    Context f;
    f.add_op(op::sin, 9);
    f.allowed_raw_vars = {1};
    f.max_history_offset = 1;
    f.num_raw_variables = 7;
    f.variable_names = {"ignored"};
    c.function_context = {Context(), f};

    // The function's own operators, complexities, raw-variable list and history settings replace
    // the caller's. The names, the function count and the nested contexts stay the caller's.
    const Context g = c.context_for_function(1);
    EXPECT_EQ(g.ops, f.ops);
    EXPECT_EQ(g.op_complexity(op::sin), 9.0);
    EXPECT_EQ(g.allowed_raw_vars, f.allowed_raw_vars);
    EXPECT_EQ(g.max_history_offset, 1);
    EXPECT_EQ(g.num_raw_variables, 7);
    EXPECT_EQ(g.variable_names, c.variable_names);
    EXPECT_EQ(g.num_functions, 2);
    EXPECT_EQ(g.function_context.size(), 2u);

    // An index outside function_context gives the caller's context unchanged.
    for (std::int32_t out_of_range : {-1, 2}) {
        const Context same = c.context_for_function(out_of_range);
        EXPECT_EQ(same.ops, c.ops);
        EXPECT_EQ(same.max_history_offset, 4);
    }
}

// Compares every archived field, recursing into function contexts; two NaN complexities count as
// equal.
void expect_same(const Context& a, const Context& b) {
    EXPECT_EQ(a.variable_names, b.variable_names);
    EXPECT_EQ(a.ops, b.ops);
    ASSERT_EQ(a.op_complexities.size(), b.op_complexities.size());
    for (std::size_t i = 0; i < a.op_complexities.size(); ++i) {
        const double x = a.op_complexities[i], y = b.op_complexities[i];
        EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << i;
    }
    ASSERT_EQ(a.function_context.size(), b.function_context.size());
    for (std::size_t i = 0; i < a.function_context.size(); ++i) expect_same(a.function_context[i], b.function_context[i]);
    EXPECT_EQ(a.num_functions, b.num_functions);
    EXPECT_EQ(a.num_inputs, b.num_inputs);
    EXPECT_EQ(a.allowed_raw_vars, b.allowed_raw_vars);
    EXPECT_EQ(a.max_history_offset, b.max_history_offset);
    EXPECT_EQ(a.num_raw_variables, b.num_raw_variables);
}

// Holds a name with a space, NaN and infinite complexities, and a nested function context with its
// own operators.
Context sample() {
    Context c = with_raw({0, 1, 0}, 0, 5);
    c.variable_names = {"x", "y z", "x_norm"};
    c.num_functions = 1;
    c.num_inputs = 3;
    c.add_op(op::add, 1);
    c.add_op(op::pow, nan_);
    c.add_op(op::exp, inf);
    Context f = c;
    f.clear_ops();
    f.add_op(op::sin, -inf);
    c.function_context = {f};
    return c;
}

TEST(Context_archive, RoundTripsInBothArchiveKinds) {
    for (const Context& c : {Context(), sample()}) {
        Context from_text, from_xml;
        kel::load_text(kel::save_text(c), from_text);
        kel::load_xml(kel::save_xml("context", c), "context", from_xml);
        expect_same(from_text, c);
        expect_same(from_xml, c);
    }
}

TEST(Context_archive, XmlElementNamesInOrder) {
    const std::string xml = kel::save_xml("context", sample());
    std::size_t at = 0;
    for (const char* element : {"<variable_names", "<ops", "<op_complexities", "<function_context", "<num_functions>",
                                "<num_inputs>", "<allowed_raw_vars", "<max_history_offset>", "<num_raw_variables>"}) {
        // Searching from the previous hit checks order, not just presence.
        const std::size_t found = xml.find(element, at);
        ASSERT_NE(found, std::string::npos) << element;
        at = found;
    }
    // The writer stamps class version 2.
    EXPECT_NE(xml.find("<context class_id=\"0\" tracking_level=\"0\" version=\"2\">"), std::string::npos);
}

std::string repeat(const std::string& item, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += item;
    return s;
}

// Archives as older writers produced them: class version 0 (no history
// fields) and 1 (history fields, max_history_offset counting the current row).
TEST(Context_archive, OlderVersionsAreFixedUpAfterLoading) {
    // Pieces: the class info "0 v" of Context, the list of names and the
    // empty operator list (each with class info "0 0"), the complexities
    // (none), the function contexts (with class info), and the counts.
    const std::string h = "22 serialization::archive 9 0 ";
    const std::string empty_ops = "0 0 0 0 ", empty_functions = "0 0 0 0 ";
    // Version 0 has no history fields, so an empty allowed list becomes one entry per input and
    // the raw count is derived. Version 1 stored an offset one larger, so 1 loads as 0 and 5 as 4,
    // and a zero raw count is derived (5 for the list {4, 0}). Short complexity tables are padded
    // with 1 to 83 entries. Version 2 data loads as written.
    const struct {
        const char* what;
        std::string text;
        std::size_t names;
        std::vector<std::int32_t> allowed;
        std::int32_t max_history, num_raw;
        double complexity_3, complexity_20;
    } cases[] = {
        {"version 0", h + "0 0 0 1 0 1 x " + empty_ops + "0 0 " + empty_functions + "1 1", 1, {0}, 0, 1, 1, 1},
        {"version 1, offset 1", h + "1 0 0 2 0 1 x 1 y " + empty_ops + "0 0 " + empty_functions + "1 2 2 0 4 0 1 0", 2,
         {4, 0}, 0, 5, 1, 1},
        {"version 1, offset 5", h + "1 0 0 2 0 1 x 1 y " + empty_ops + "0 0 " + empty_functions + "1 2 0 0 5 0", 2,
         {0, 1}, 4, 2, 1, 1},
        {"version 1, ten complexities",
         h + "1 0 0 1 0 1 x " + empty_ops + "10 0 " + repeat("2.5 ", 10) + empty_functions + "1 1 1 0 0 2 3", 1, {0}, 1,
         3, 2.5, 1},
        {"version 2 keeps offset 1", h + "2 0 0 1 0 1 x " + empty_ops + "0 0 " + empty_functions + "1 1 1 0 0 1 0", 1,
         {0}, 1, 0, 1, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        c.max_history_offset = 99;  // loading must not keep stale fields
        c.num_raw_variables = 99;
        kel::load_text(k.text, c);
        EXPECT_EQ(c.variable_names.size(), k.names);
        EXPECT_EQ(c.allowed_raw_vars, k.allowed);
        EXPECT_EQ(c.max_history_offset, k.max_history);
        EXPECT_EQ(c.num_raw_variables, k.num_raw);
        ASSERT_EQ(c.op_complexities.size(), 83u);
        EXPECT_EQ(c.op_complexities[3], k.complexity_3);
        EXPECT_EQ(c.op_complexities[20], k.complexity_20);
    }
}

TEST(Context_archive, OlderXmlVersionsAreFixedUpToo) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
        "<!DOCTYPE boost_serialization>\n"
        "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n";
    const std::string common =
        "<variable_names class_id=\"1\" tracking_level=\"0\" version=\"0\">"
        "<count>2</count><item_version>0</item_version><item>x</item><item>y</item></variable_names>"
        "<ops class_id=\"2\" tracking_level=\"0\" version=\"0\"><count>1</count><item_version>0</item_version>"
        "<item>3</item></ops>"
        "<op_complexities><count>2</count><item_version>0</item_version><item>7</item><item>8</item></op_complexities>"
        "<function_context class_id=\"3\" tracking_level=\"0\" version=\"0\"><count>0</count>"
        "<item_version>1</item_version></function_context>"
        "<num_functions>1</num_functions><num_inputs>2</num_inputs>";
    const std::string history =
        "<allowed_raw_vars><count>0</count><item_version>0</item_version></allowed_raw_vars>"
        "<max_history_offset>5</max_history_offset><num_raw_variables>0</num_raw_variables>";
    const struct {
        const char* what;
        std::string xml;
        std::int32_t max_history;
    } cases[] = {
        {"version 0", head + "<context class_id=\"0\" tracking_level=\"0\" version=\"0\">" + common +
                          "</context>\n</boost_serialization>\n",
         0},
        {"version 1", head + "<context class_id=\"0\" tracking_level=\"0\" version=\"1\">" + common + history +
                          "</context>\n</boost_serialization>\n",
         4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Context c;
        kel::load_xml(k.xml, "context", c);
        EXPECT_EQ(c.variable_names, (std::vector<std::string>{"x", "y"}));
        EXPECT_EQ(c.ops, std::vector<op::OP_ID>{op::add});
        ASSERT_EQ(c.op_complexities.size(), 83u);
        // The two stored complexities fill the start of the table; entry 2 onward is padded with
        // 1.
        EXPECT_EQ(c.op_complexities[1], 8.0);
        EXPECT_EQ(c.op_complexities[2], 1.0);
        // The empty allowed list becomes one entry per input, and the raw count follows from it.
        EXPECT_EQ(c.allowed_raw_vars, (std::vector<std::int32_t>{0, 1}));
        // Version 0 has no offset and loads 0; version 1's stored 5 loads as 4.
        EXPECT_EQ(c.max_history_offset, k.max_history);
        EXPECT_EQ(c.num_raw_variables, 2);
        EXPECT_EQ(c.num_functions, 1);
        EXPECT_EQ(c.num_inputs, 2);
    }
}

TEST(Context_archive, Version1HistoryConversionReachesFunctionContexts) {
    // One function context; both carry max_history_offset 3 as stored by a
    // version-1 writer. The class version is written once, before the parent.
    const std::string fn = "0 0 0 0 0 0 0 0 0 0 0 0 3 0 ";
    const std::string text = "22 serialization::archive 9 0 1 0 0 1 0 1 x 0 0 0 0 0 0 0 0 1 1 " + fn + "1 1 0 0 3 0";
    Context c;
    kel::load_text(text, c);
    ASSERT_EQ(c.function_context.size(), 1u);
    // The conversion applies to the nested context too, so both stored 3s load as 2.
    EXPECT_EQ(c.max_history_offset, 2);
    EXPECT_EQ(c.function_context[0].max_history_offset, 2);
    EXPECT_EQ(c.num_raw_variables, 1);
    EXPECT_EQ(c.function_context[0].num_raw_variables, 1);
}

TEST(Context_archive, NestingIsBounded) {
    Context deep;
    // Builds max_archive_depth levels: the innermost context plus one parent per pass.
    for (std::size_t i = 0; i + 1 < Context::max_archive_depth; ++i) {
        Context parent;
        parent.function_context.push_back(std::move(deep));
        deep = std::move(parent);
    }
    Context back;
    kel::load_text(kel::save_text(deep), back);
    Context deeper;
    deeper.function_context.push_back(deep);
    // One level past the cap makes the round trip throw std::length_error.
    EXPECT_THROW(kel::load_text(kel::save_text(deeper), back), std::length_error);
}

}  // namespace
