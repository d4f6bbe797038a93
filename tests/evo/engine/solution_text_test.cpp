/*
 * Tests read_solution_text, which turns text such as "f0 = x, f1 = y" into one program per
 * function of the settings' target. Each formula is parsed in that function's context, with its
 * arguments as variables. On success every function has a program padded to the settings' length;
 * on failure it returns false and the output keeps what it held. Programs are compared as
 * simplified expressions against the text parsed directly.
 */
#include "evo/engine/solution_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "evo/settings/settings.hpp"
#include "linear_fitting_fixture.hpp"
#include "math/expr/parser.hpp"

namespace {

using linear_fitting_test::Column;
using linear_fitting_test::make_settings;

// Three data columns computed from the row index r.
const std::vector<Column> columns = {
    {"x", [](int r) { return r * 0.5; }}, {"y", [](int r) { return 1.0 - r; }}, {"z", [](int r) { return r * r; }}};

/// Program i of the solution as a formula, filler instructions dropped.
math::Expression formula(const evo::Solution& s, std::size_t i) {
    // A copy, so simplifying does not touch the solution under test.
    math::Bytecode p = s.equations.at(i);
    p.simplify();
    return p.to_expression();
}

math::Expression expected(const evo::Settings& s, std::size_t i, const std::string& text) {
    // Parsed in function i's context so argument names map to the variables the reader uses.
    return math::parse_expression(text, s.context.function_context.at(i));
}

TEST(Solution_text, TwoFunctions) {
    const evo::Settings s = make_settings(columns, 10, "z = f0(x, y) + f1(x, y)");
    ASSERT_EQ(s.context.num_functions, 2);
    // A bare formula sets every function and a later assignment to the same function wins. A
    // missing function, a name out of range, a column that is not an argument or an empty formula
    // fails.
    const struct {
        const char* text;
        bool ok;
        const char* f0;
        const char* f1;
    } cases[] = {
        {"f0 = x, f1 = y", true, "x", "y"},
        {"f1 = y, f0 = x", true, "x", "y"},
        {"x + 1", true, "x + 1", "x + 1"},
        {"  f0=max(x, y) ,f1 = x*y , ", true, "max(x, y)", "x*y"},
        {"f0 = x, f0 = y, f1 = x", true, "y", "x"},
        {"f1 = y", false, "", ""},
        {"f0 = x, f0 = z", false, "", ""},
        {"f0 = x, f2 = y", false, "", ""},
        {"f0 = x, f1 = ", false, "", ""},
        {"", false, "", ""},
        {" , ,", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        evo::Solution out;
        ASSERT_EQ(evo::read_solution_text(c.text, s, out), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(out.equations.empty());
            continue;
        }
        ASSERT_EQ(out.equations.size(), 2u);
        // 32 is the program length make_settings gives here.
        for (const auto& p : out.equations) EXPECT_EQ(p.size(), 32u);
        EXPECT_EQ(formula(out, 0), expected(s, 0, c.f0));
        EXPECT_EQ(formula(out, 1), expected(s, 1, c.f1));
    }
}

TEST(Solution_text, OneFunction) {
    const evo::Settings s = make_settings(columns, 10, "y = f(x)");
    ASSERT_EQ(s.context.num_functions, 1);
    // f, f0, f(x) and even f2(x) name the only function, while fx and f1 are refused.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"f = x", true},  {"f0 = x", true},  {"f(x) = x", true}, {"f2(x) = x", true}, {"x", true},
        {"fx = x", false}, {"f1 = x", false}, {"f-1 = x", false}, {"f = ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        evo::Solution out;
        ASSERT_EQ(evo::read_solution_text(c.text, s, out), c.ok);
        if (!c.ok) continue;
        ASSERT_EQ(out.equations.size(), 1u);
        EXPECT_EQ(out.equations[0].size(), 32u);
        EXPECT_EQ(formula(out, 0), math::make_variable(0));
    }
}

TEST(Solution_text, FormulasMustParseWholeInTheFunctionsContextWithKernelOperators) {
    const evo::Settings s = make_settings(columns, 10, "y = f(x)");
    // mean is not a kernel operator, so a formula using it must be refused.
    ASSERT_FALSE(math::op::is_kernel_op(math::op::mean));
    // y and z are data columns but not arguments of f.
    for (const char* text : {"f = x +", "f = (x", "f = y", "f = mean(x)", "f = x)"}) {
        SCOPED_TRACE(text);
        evo::Solution out;
        EXPECT_FALSE(evo::read_solution_text(text, s, out));
    }
}

TEST(Solution_text, AFormulaLongerThanAProgramFailsAndLeavesTheOutputAlone) {
    const evo::Settings s = make_settings(columns, 10, "y = f(x)", 5);
    evo::Solution out({math::Bytecode::compile(math::make_constant(7))});
    const evo::Solution before = out;
    EXPECT_FALSE(evo::read_solution_text("f = sin(x) + cos(x) * exp(x)", s, out));
    EXPECT_EQ(out, before);
    // Equal parts merge, so this one fits into five instructions.
    ASSERT_TRUE(evo::read_solution_text("f = sin(x) * sin(x) + x", s, out));
    EXPECT_EQ(out.equations[0].size(), 5u);
}

TEST(Solution_text, TheSameTextAlwaysReadsTheSame) {
    const evo::Settings s = make_settings(columns, 10, "z = f0(x, y) + f1(x, y)");
    evo::Solution a, b;
    ASSERT_TRUE(evo::read_solution_text("f0 = x*y - 2.5, f1 = cos(y)", s, a));
    ASSERT_TRUE(evo::read_solution_text("f0 = x*y - 2.5, f1 = cos(y)", s, b));
    // Reading the same text twice must give identical programs, padding included.
    EXPECT_EQ(a, b);
}

}  // namespace
